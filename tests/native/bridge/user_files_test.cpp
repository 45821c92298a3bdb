/*
 * Tests the code that keeps the storage key, picks download names, reports on downloads and
 * remembers relay choices. The file tests run on real files, each in a temporary directory of its
 * own, because modes, symbolic links and names already taken are what they are about. Key and
 * settings tests write and then read back, and after a refusal they also check that the output or
 * the file was left alone. The download report is tested on text only and needs no directory.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "downloads.h"
#include "relay_settings.h"
#include "storage_key.h"

namespace velocrin {
namespace {

namespace fs = std::filesystem;

// The aliases below reuse this fixture under other names, so that each group of tests has its own
// suite name.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be a writable array: mkdtemp replaces the X characters in place, and dir then takes the
    // finished name.
    char tmpl[] = "/tmp/velocrin-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  void write(const std::string& name, const std::string& text, fs::perms mode) {
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // mode changes. Setting the mode explicitly keeps the umask out of the result.
    std::ofstream(dir / name) << text;
    fs::permissions(dir / name, mode);
  }
  fs::path dir;
};

using StorageKeyFile = TempDir;

TEST_F(StorageKeyFile, CreatesAPrivateRandomKeyOnceAndReadsItBack) {
  std::string path = dir / "storage-key", a, b, again, why;
  ASSERT_TRUE(create_key_file(path, a, why)) << why;
  // Masked and compared for equality, so any extra permission bit fails as well as a missing one.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // 64 lower-case hex digits stand for 32 bytes.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_TRUE(read_key_file(path, again, why)) << why;
  EXPECT_EQ(again, a);
  // Never replaces an existing key.
  EXPECT_FALSE(create_key_file(path, b, why));
  // Reading again shows that the refused creation did not touch the first key.
  ASSERT_TRUE(read_key_file(path, again, why));
  EXPECT_EQ(again, a);
  // Two keys are not alike.
  ASSERT_TRUE(create_key_file(dir / "other", b, why));
  EXPECT_NE(a, b);
}

TEST_F(StorageKeyFile, RefusesFilesThatAreNotAPrivateKey) {
  const std::string good(64, 'a');
  const auto rw = fs::perms::owner_read | fs::perms::owner_write;
  // Each row departs from a good key file in one respect: the mode, the length (62 or 66 digits
  // instead of 64), the letter case, a single non-hex digit, or no content at all.
  struct Case {
    const char* name;
    std::string text;
    fs::perms mode;
  } cases[] = {
      {"readable-by-group", good, rw | fs::perms::group_read},
      {"readable-by-all", good, rw | fs::perms::others_read},
      {"short", std::string(62, 'a'), rw},
      {"long", good + "aa", rw},
      {"upper-case", std::string(64, 'A'), rw},
      {"not-hex", std::string(63, 'a') + "g", rw},
      {"empty", "", rw},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.name, c.text, c.mode);
    // The preset shows that a refused read leaves the output unwritten and still gives a reason.
    std::string hex = "untouched", why;
    EXPECT_FALSE(read_key_file(dir / c.name, hex, why));
    EXPECT_EQ(hex, "untouched");
    EXPECT_FALSE(why.empty());
  }
  // A symbolic link is not followed, even to a good key.
  write("target", good + "\n", rw);
  fs::create_symlink(dir / "target", dir / "link");
  std::string hex, why;
  EXPECT_FALSE(read_key_file(dir / "link", hex, why));
  EXPECT_FALSE(create_key_file(dir / "link", hex, why));
  // The same file is accepted under its own name, so the refusals above come from the link. Its
  // final newline is tolerated and is not part of the key returned.
  ASSERT_TRUE(read_key_file(dir / "target", hex, why)) << why;
  EXPECT_EQ(hex, good);
}

using DownloadName = TempDir;

TEST_F(DownloadName, TakesTheFirstFreeNameAndStaysInTheFolder) {
  write("bericht.txt", "x", fs::perms::owner_all);
  write("bericht (1).txt", "x", fs::perms::owner_all);
  write("archief.tar.gz", "x", fs::perms::owner_all);
  write("README", "x", fs::perms::owner_all);
  // The link's target does not exist, so a check that follows links would call this name free, and
  // a later write could land at the target. The name has to count as taken.
  fs::create_symlink(dir / "nowhere", dir / "dangling.txt");
  // The number goes before the last extension and counts up from 1: "bericht.txt" and "bericht
  // (1).txt" exist, so the answer is "bericht (2).txt". Only the last part of a suggested path is
  // kept, so "../../etc/passwd" becomes "passwd" inside the folder. A suggestion with no usable
  // name becomes "download", and ".bashrc" gets that word in front, so it is no longer a hidden
  // file.
  struct Case {
    const char* suggested;
    const char* expected;
  } cases[] = {
      {"nieuw.txt", "nieuw.txt"},
      {"bericht.txt", "bericht (2).txt"},
      {"archief.tar.gz", "archief.tar (1).gz"},
      {"README", "README (1)"},
      {"dangling.txt", "dangling (1).txt"},
      {"../../etc/passwd", "passwd"},
      {"sub/dir/foto.png", "foto.png"},
      {"..", "download"},
      {"/", "download"},
      {".bashrc", "download.bashrc"},
      {"", "download"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suggested);
    EXPECT_EQ(free_download_path(dir, c.suggested), (dir / c.expected).string());
  }
}

// The report names the file and its folder as text the document can read,
// whatever bytes the path holds; JSON cannot carry bytes that are not UTF-8.
TEST(DownloadReport, NamesTheFileAndItsFolderAsReadableText) {
  const std::string url = "blob:velocrin://app/0b8e";
  struct Case {
    std::string path;
    const char* name;
    const char* folder;
  } cases[] = {
      {"/home/jan/Downloads/evil (1).sh", "evil (1).sh", "/home/jan/Downloads"},
      {"/home/jan/Téléchargements/\"rapport\" v2.pdf", "\"rapport\" v2.pdf", "/home/jan/Téléchargements"},
      {"/evil.sh", "evil.sh", "/"},
      {"/home/\xff\xfe/x\x80.txt", "x\uFFFD.txt", "/home/\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // parse throws on bytes that are not UTF-8, so a raw byte left in the report fails here. In
    // the last row each bad byte becomes one U+FFFD.
    const auto r = nlohmann::json::parse(saved_report(url, c.path));
    EXPECT_EQ(r, (nlohmann::json{{"url", url}, {"name", c.name}, {"folder", c.folder}}));
  }
  EXPECT_EQ(nlohmann::json::parse(failed_report(url, "kan niet schrijven in /home/\xff")),
            (nlohmann::json{{"url", url}, {"error", "kan niet schrijven in /home/\uFFFD"}}));
}

using RelaySettingsFile = TempDir;

TEST_F(RelaySettingsFile, RemembersEachChosenEndpointAndKeepsTheOther) {
  // The "sub" folder does not exist yet: loading must take that as nothing chosen, and the first
  // save must create it.
  const std::string file = dir / "sub" / "relay.conf", onion = "ws://" + std::string(56, 'q') + ".onion";
  const RelayEndpoints build{"ws://127.0.0.1:8080", ""};
  std::string why;
  RelayEndpoints got = build;
  ASSERT_TRUE(load_relay_settings(file, got, why)) << why;  // nothing chosen yet
  EXPECT_EQ(got.url, build.url);

  // nullopt means not given this time and keeps the saved value; an empty onion is a choice and
  // clears it. After step three the onion from step two is still there, and step four removes it
  // while the url stays.
  const struct {
    std::optional<std::string> relay, onion;
    std::string url_after, onion_after;
  } steps[] = {
      {"wss://relay.example.org", std::nullopt, "wss://relay.example.org", ""},
      {std::nullopt, onion, "wss://relay.example.org", onion},
      {"ws://10.0.0.2:9000/ws", std::nullopt, "ws://10.0.0.2:9000/ws", onion},
      {std::nullopt, "", "ws://10.0.0.2:9000/ws", ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.url_after + " " + step.onion_after);
    Options o;
    o.relay = step.relay;
    o.relay_onion = step.onion;
    ASSERT_TRUE(save_relay_settings(file, o, why)) << why;
    // Reset to the build values before each load, so what is compared next was read from the file
    // and not left over from the previous step.
    got = build;
    ASSERT_TRUE(load_relay_settings(file, got, why)) << why;
    EXPECT_EQ(got.url, step.url_after);
    EXPECT_EQ(got.onion, step.onion_after);
  }
}

TEST_F(RelaySettingsFile, RefusesAFileItCannotTrustAndKeepsTheBuildValues) {
  const RelayEndpoints build{"ws://127.0.0.1:8080", ""};
  // A refused address is mended by choosing again; a file that cannot be
  // read at all is not overwritten.
  const struct {
    const char* text;
    const char* why_part;
    bool choosing_again_mends;
  } cases[] = {
      {"[relay]\nurl=http://relay.example.org\n", "url 'http://relay.example.org' geweigerd: het adres begint niet",
       true},
      {"[relay]\nurl=wss://ok.example.org\nonion=ws://short.onion\n", "onion 'ws://short.onion' geweigerd", true},
      {"this is not a key file\n", "relay.conf: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write("relay.conf", c.text, fs::perms::owner_read | fs::perms::owner_write);
    RelayEndpoints got = build;
    std::string why;
    EXPECT_FALSE(load_relay_settings(dir / "relay.conf", got, why));
    EXPECT_NE(why.find(c.why_part), std::string::npos) << why;
    // The second row has a valid url and a bad onion; the url must not be applied either, so a
    // file is taken whole or not at all.
    EXPECT_EQ(got.url, build.url);
    Options o;
    // Both endpoints are chosen, so whichever of the two was refused gets replaced.
    o.relay = "wss://relay.example.org";
    o.relay_onion = "";
    EXPECT_EQ(save_relay_settings(dir / "relay.conf", o, why), c.choosing_again_mends);
    // For the text that is no key file the save fails and loading fails again, which shows that
    // the save did not replace it.
    EXPECT_EQ(load_relay_settings(dir / "relay.conf", got, why), c.choosing_again_mends);
  }
}

}  // namespace
}  // namespace velocrin
