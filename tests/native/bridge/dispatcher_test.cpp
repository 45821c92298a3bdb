/*
 * Checks the dispatcher from the outside: a command name and JSON text go into dispatch_text, and
 * the exact result or failure text must come out. The tests on the real command table pin its
 * order and the messages for calls that fail before a command runs. The last test uses a small
 * table of its own, whose commands echo, throw, return broken text or refuse, to show what happens
 * once a command is reached. Both dispatcher tests feed their rows through run_cases.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/dispatcher.h"

namespace velocrin {
namespace {

// The name and arguments are bare pointers, so the text behind them must outlive run_cases.
// Literals do; text built at run time needs an owner in the test.
struct Case {
  const char* name;
  const char* args;  // JSON text; "" for no argument object
  bool ok;
  std::string text;  // result JSON or failure text
};

void run_cases(const Dispatcher& d, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    Outcome out = d.dispatch_text(c.name, c.args);
    // Stops at the first row with the wrong kind of outcome, since comparing a result with a
    // failure text would say nothing. A mere difference in text lets the later rows run.
    ASSERT_EQ(out.ok(), c.ok) << (out.ok() ? result_json(out) : out.error_text());
    EXPECT_EQ(out.ok() ? result_json(out) : out.error_text(), c.text);
  }
}

// Compared as text, so the order of the keys counts too. The EXPECT_ values are pasted in
// unescaped and must not contain characters that JSON would escape.
const std::string kConfig = std::string(R"({"relay_url":")") + EXPECT_RELAY_URL + R"(","relay_onion":")" +
                            EXPECT_RELAY_ONION + R"(","version":")" + EXPECT_VERSION + R"(","app_identifier":")" +
                            EXPECT_APP_ID + R"("})";

TEST(CommandTable, NamesInTableOrder) {
  std::vector<std::string> names;
  for (const Command& c : command_table()) names.emplace_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"get_relay_config", "generate_identity", "kem_generate", "ecdh_exchange",
                                             "kem_encapsulate", "kem_decapsulate", "hkdf_derive", "derive_master_key",
                                             "aes_encrypt", "aes_decrypt", "sha256_hash"}));
}

TEST(Dispatcher, BridgeFailuresOfTheRealTable) {
  const std::string seq = "invalid args `seq` for command `aes_encrypt`: ";
  const char* k = R"("keyHex":"00","plaintext":"p","msgType":"t")";
  auto enc = [&](const std::string& seq_json) { return "{" + std::string(k) + ",\"seq\":" + seq_json + "}"; };
  std::vector<std::string> keep;  // owns the argument texts built below
  // The rows keep c_str() pointers into these strings. Growing the vector would move them, and a
  // short string stored inside its own object would leave its pointer dangling. Eight are built
  // now; more than sixteen need a larger reserve.
  keep.reserve(16);
  auto own = [&](std::string s) { return keep.emplace_back(std::move(s)).c_str(); };

  // The name is looked up before the arguments are parsed, so "nope" with broken JSON is still
  // reported as not found. For seq the written form decides: 2.0 and 1e3 are whole but count as
  // floating-point numbers and are refused. 18446744073709551616 is one above the largest 64-bit
  // value, so it is read as a floating-point number, which is why the message shows it rounded.
  run_cases(Dispatcher(command_table()), {
      {"get_relay_config", "", true, kConfig},
      {"get_relay_config", R"({"relay_url":"x","extra":[1,2]})", true, kConfig},
      {"get_relay_config", "[]", true, kConfig},
      {"get_relay_config", "null", true, kConfig},
      {"Get_relay_config", "", false, "Command Get_relay_config not found"},
      {"SHA256_HASH", R"({"dataHex":"00"})", false, "Command SHA256_HASH not found"},
      {"sha256_hash ", R"({"dataHex":"00"})", false, "Command sha256_hash  not found"},
      {"", "", false, "Command  not found"},
      {"nope", "{not json", false, "Command nope not found"},
      {"sha256_hash", "", false, "command sha256_hash missing required key dataHex"},
      {"sha256_hash", "{}", false, "command sha256_hash missing required key dataHex"},
      {"sha256_hash", R"({"datahex":"00"})", false, "command sha256_hash missing required key dataHex"},
      {"sha256_hash", R"({"dataHex":null})", false,
       "invalid args `dataHex` for command `sha256_hash`: expected a string, found null"},
      {"sha256_hash", R"({"dataHex":5})", false,
       "invalid args `dataHex` for command `sha256_hash`: expected a string, found the integer 5"},
      {"sha256_hash", R"({"dataHex":["00"]})", false,
       "invalid args `dataHex` for command `sha256_hash`: expected a string, found an array"},
      {"sha256_hash", R"("00")", false,
       "invalid args `dataHex` for command `sha256_hash`: expected an object of arguments, found a string"},
      // Both keyHex and seq missing: the first in reading order is named.
      {"aes_encrypt", R"({"plaintext":"p","msgType":"t"})", false, "command aes_encrypt missing required key keyHex"},
      // A missing key before a mistyped one, and the other way round.
      {"aes_encrypt", R"({"keyHex":"00","seq":1.5,"msgType":"t"})", false,
       "command aes_encrypt missing required key plaintext"},
      {"aes_encrypt", R"({"keyHex":7,"msgType":"t"})", false,
       "invalid args `keyHex` for command `aes_encrypt`: expected a string, found the integer 7"},
      {"aes_encrypt", own(enc("1.5")), false, seq + "expected an unsigned 64-bit integer, found the number 1.5"},
      {"aes_encrypt", own(enc("-1")), false, seq + "expected an unsigned 64-bit integer, found the integer -1"},
      {"aes_encrypt", own(enc("1e3")), false, seq + "expected an unsigned 64-bit integer, found the number 1000.0"},
      {"aes_encrypt", own(enc("2.0")), false, seq + "expected an unsigned 64-bit integer, found the number 2.0"},
      {"aes_encrypt", own(enc("18446744073709551616")), false,
       seq + "expected an unsigned 64-bit integer, found the number 1.8446744073709552e+19"},
      {"aes_encrypt", own(enc("\"5\"")), false, seq + "expected an unsigned 64-bit integer, found a string"},
      {"aes_encrypt", own(enc("true")), false, seq + "expected an unsigned 64-bit integer, found the boolean true"},
      {"aes_encrypt", own(enc("null")), false, seq + "expected an unsigned 64-bit integer, found null"},
      {"hkdf_derive", R"({"ikmHex":"00","info":"i","length":{}})", false,
       "invalid args `length` for command `hkdf_derive`: expected an unsigned 64-bit integer, found an object"},
  });
}

// A command that answers with what it read shows the values that reach
// commands, and that calls which pass reading do reach them.
Outcome echo(const Args& args) {
  nlohmann::ordered_json r = nlohmann::ordered_json::object();
  // Positions follow the parameter list in the table, not the order in the JSON: the row that
  // sends n before a still finds a at 0.
  r["a"] = std::get<std::string>(args.at(0));
  r["n"] = std::get<std::uint64_t>(args.at(1));
  return Outcome::result(std::move(r));
}
Outcome boom(const Args&) { throw std::runtime_error("bang"); }
// The byte 0xff cannot occur in UTF-8; the row below expects the replacement character U+FFFD,
// bytes EF BF BD, in its place.
Outcome raw_bytes(const Args&) { return Outcome::result(std::string("ok\xff", 3)); }
Outcome refuse(const Args&) { return Outcome::error("key too short"); }

TEST(Dispatcher, ReadsValuesAndCompletesEveryCall) {
  Dispatcher d({{"echo", {{"a", ArgType::String}, {"n", ArgType::U64}}, echo},
                {"boom", {}, boom},
                {"raw", {}, raw_bytes},
                {"refuse", {{"a", ArgType::String}}, refuse}});
  run_cases(d, {
      {"echo", R"({"a":"x","n":18446744073709551615})", true, R"({"a":"x","n":18446744073709551615})"},
      {"echo", R"({"a":"","n":0})", true, R"({"a":"","n":0})"},
      {"echo", R"({"n":7,"zz":{"deep":[1]},"A":"other","a":"é"})", true, R"({"a":"é","n":7})"},
      {"echo", R"({"a":"x","n":18446744073709551616})", false,
       "invalid args `n` for command `echo`: expected an unsigned 64-bit integer, found the number "
       "1.8446744073709552e+19"},
      {"echo", R"({"a":"\ud800","n":1})", false,
       "invalid args for command `echo`: the argument object is not valid JSON"},
      {"boom", "", false, "command boom failed: bang"},
      // A command's result is written even when its text is not UTF-8.
      {"raw", "", true, "\"ok\xEF\xBF\xBD\""},
      // A command's own failure comes only after reading passed.
      {"refuse", "{}", false, "command refuse missing required key a"},
      {"refuse", R"({"a":"x"})", false, "key too short"},
  });
}

}  // namespace
}  // namespace velocrin
