/*
 * Pins down how relay addresses, command lines and new-message notices are read from text, down to
 * the exact wording of each refusal. In the refusal tables an empty message means accepted, so
 * value_or("") compares both outcomes in one step. The address reasons tested first come back
 * inside the command-line errors, which put the option and the refused value in front of them. The
 * chosen endpoints are then followed into the get_relay_config answer. The notice tests go from
 * the JSON text to the fields read, and from a nick to the title made of it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/dispatcher.h"
#include "bridge/notice.h"
#include "options.h"

namespace velocrin {
namespace {

// Exactly 56 characters from the permitted a-z, so the rows that build on it fail for some other
// reason than the host's length or alphabet.
const std::string kOnionHost(56, 'a');

TEST(RelayAddress, AcceptsWebSocketUrlsOnlyAndSaysWhy) {
  const std::string scheme = "het adres begint niet met ws:// of wss://";
  const std::string host = "de host ontbreekt of is geen geldige naam of IP-adres";
  const std::string port = "de poort is geen getal van 1 tot 65535";
  const std::string path = "het pad bevat een teken dat een WebSocket-adres niet mag hebben";
  const struct {
    std::string url;
    std::string why;  // empty: accepted
  } cases[] = {
      {"wss://relay.example.org", ""},
      {"ws://127.0.0.1:8080", ""},
      {"wss://relay.example.org:443/ws?room=x", ""},
      {"ws://[::1]:9000/", ""},
      {"ws://localhost", ""},
      {"http://relay.example.org", scheme},
      {"https://relay.example.org", scheme},
      {"WSS://relay.example.org", scheme},
      {"relay.example.org", scheme},
      {"", scheme},
      {"wss://", host},
      {"wss://:443", host},
      {"wss://user@relay.example.org", host},
      {"wss://relay..example.org", host},
      {"wss://-relay.example.org", host},
      {"wss://relay example.org", host},
      {"ws://[zz]:1", host},
      {"wss://relay.example.org:", port},
      {"wss://relay.example.org:0", port},
      {"wss://relay.example.org:65536", port},
      {"wss://relay.example.org:08", port},
      {"wss://relay.example.org:12a", port},
      {"wss://relay.example.org/a b", path},
      {"wss://relay.example.org/#x", path},
      {"wss://relay.example.org/\n", path},
      {"wss://relay.example.org/\"><script>", path},
      {"wss://relay.example.org/" + std::string(2100, 'a'), "het adres is langer dan 2048 tekens"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(check_relay_url(c.url).value_or(""), c.why);
  }
}

TEST(RelayAddress, AcceptsOnlyV3OnionEndpointsOrNone) {
  const std::string host = "de host is geen onion-adres van 56 tekens (a-z, 2-7) gevolgd door .onion";
  // An empty address is accepted and means no onion endpoint. The rows with 55 letters plus "1" or
  // "A" keep the length at 56, so only the alphabet can refuse them. The ".onion.example.org" row
  // shows that .onion must end the host, not merely occur in it.
  const struct {
    std::string url;
    std::string why;
  } cases[] = {
      {"", ""},
      {"ws://" + kOnionHost + ".onion", ""},
      {"ws://" + std::string(28, 'b') + std::string(28, '7') + ".onion:8080/ws", ""},
      {"wss://" + kOnionHost + ".onion", "het onion-adres begint niet met ws://"},
      {"ws://" + std::string(55, 'a') + ".onion", host},
      {"ws://" + std::string(57, 'a') + ".onion", host},
      {"ws://" + std::string(55, 'a') + "1.onion", host},
      {"ws://" + std::string(55, 'a') + "A.onion", host},
      {"ws://" + kOnionHost + ".onion.example.org", host},
      {"ws://relay.example.org", host},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(check_relay_onion(c.url).value_or(""), c.why);
  }
}

TEST(CommandLine, ReadsTheRelayOptionsAndRefusesTheRest) {
  const std::string onion = "ws://" + kOnionHost + ".onion";
  // "-" marks an option that was not given, which differs from "": "--relay-onion=" is accepted as
  // an explicit empty choice, while "--relay=" is refused. A repeated option takes its last value,
  // and --automation is known only when the automation flag is passed in.
  const struct {
    std::vector<const char*> args;
    bool automation;
    std::string error;  // empty: accepted with the fields below
    bool help;
    std::string relay, relay_onion;  // "-" for not given
  } cases[] = {
      {{}, false, "", false, "-", "-"},
      {{"--help"}, false, "", true, "-", "-"},
      {{"-h", "--relay", "ws://a"}, false, "", true, "ws://a", "-"},
      {{"--relay", "wss://relay.example.org"}, false, "", false, "wss://relay.example.org", "-"},
      {{"--relay=wss://relay.example.org"}, false, "", false, "wss://relay.example.org", "-"},
      {{"--relay-onion", onion.c_str(), "--relay", "ws://b"}, false, "", false, "ws://b", onion},
      {{"--relay-onion="}, false, "", false, "-", ""},
      {{"--relay", "ws://a", "--relay", "ws://b"}, false, "", false, "ws://b", "-"},
      {{"--automation"}, true, "", false, "-", "-"},
      {{"--automation"}, false, "onbekend argument '--automation'", false, "-", "-"},
      {{"--relay"}, false, "--relay verwacht een adres", false, "-", "-"},
      {{"--relay", "http://relay.example.org"}, false,
       "--relay 'http://relay.example.org' geweigerd: het adres begint niet met ws:// of wss://", false, "-", "-"},
      {{"--relay="}, false, "--relay '' geweigerd: het adres begint niet met ws:// of wss://", false, "-", "-"},
      {{"--relay-onion", "ws://relay.example.org"}, false,
       "--relay-onion 'ws://relay.example.org' geweigerd: de host is geen onion-adres van 56 tekens (a-z, 2-7) "
       "gevolgd door .onion",
       false, "-", "-"},
      {{"--relayx=ws://a"}, false, "onbekend argument '--relayx=ws://a'", false, "-", "-"},
      {{"wss://relay.example.org"}, false, "onbekend argument 'wss://relay.example.org'", false, "-", "-"},
      {{"--relay", "ws://a", "-x"}, false, "onbekend argument '-x'", false, "-", "-"},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const char* a : c.args) trace += std::string(a) + " ";
    SCOPED_TRACE(trace);
    Options o;
    // The preset serves both outcomes. A refused line must leave it in place, while an accepted
    // line must clear it even without --relay, because those rows expect "-".
    o.relay = "untouched";
    const std::optional<std::string> error = parse_options(c.args, c.automation, o);
    EXPECT_EQ(error.value_or(""), c.error);
    if (error) {
      EXPECT_EQ(o.relay, "untouched");  // a refused line changes nothing
      continue;
    }
    EXPECT_EQ(o.help, c.help);
    EXPECT_EQ(o.relay.value_or("-"), c.relay);
    EXPECT_EQ(o.relay_onion.value_or("-"), c.relay_onion);
  }
}

TEST(CommandLine, HelpNamesTheOptionsTheFileAndTheBuildRelay) {
  const std::string help = help_text("/home/u/.config/velocrin/relay.conf");
  // The default relay is taken from build_relay_endpoints, so the test holds whatever address the
  // build was given.
  for (const std::string& part : {std::string("--relay URL"), std::string("--relay-onion URL"), std::string("--help"),
                                  std::string("/home/u/.config/velocrin/relay.conf"), build_relay_endpoints().url})
    EXPECT_NE(help.find(part), std::string::npos) << part;
}

TEST(RelayConfig, AnswersTheChosenEndpointsInTheRecordsOrder) {
  // The table is built with endpoints of its own, so the answer must come from what was passed in
  // and not from the build values.
  const Dispatcher d(command_table({"wss://relay.example.org", "ws://" + kOnionHost + ".onion"}));
  const Outcome out = d.dispatch_text("get_relay_config", "");
  ASSERT_TRUE(out.ok());
  // Compared as text, because parsing would hide the order of the members. EXPECT_VERSION and
  // EXPECT_APP_ID must be string literals, as they are joined to the raw strings around them.
  EXPECT_EQ(result_json(out), R"({"relay_url":"wss://relay.example.org","relay_onion":"ws://)" + kOnionHost +
                                  R"(.onion","version":")" EXPECT_VERSION R"(","app_identifier":")" EXPECT_APP_ID
                                  R"("})");
}

TEST(NewMessageNotice, TakesANickAndAChatIdAndNothingElse) {
  const std::string nick = "notify: nick must be a text of 1 to 64 characters without control characters";
  const std::string chat = "notify: chat must be a chat id of 16 lower-case hex digits";
  const std::string shape = "notify expects the JSON text of an object {\"nick\", \"chat\"}";
  const std::string request = "notify: kind must be \"request\", without a chat";
  // A nick of 64 characters passes and one of 65 does not; U+0085 counts as a control character.
  // An unknown member such as "text" is ignored. The nick is checked before the kind, so
  // {"kind":"request"} alone gets the nick error. A kind is only taken as "request", and then only
  // without a chat.
  const struct {
    std::string json;
    std::string error;  // empty: read
    std::string nick_read;
  } cases[] = {
      {R"({"nick":"Blauwe Vos 42","chat":"0123456789abcdef"})", "", "Blauwe Vos 42"},
      {R"({"chat":"0123456789abcdef","nick":"é🌍","text":"ignored"})", "", "é🌍"},
      {R"({"nick":")" + std::string(64, 'x') + R"(","chat":"0123456789abcdef"})", "", std::string(64, 'x')},
      {R"({"nick":")" + std::string(65, 'x') + R"(","chat":"0123456789abcdef"})", nick, ""},
      {R"({"nick":"","chat":"0123456789abcdef"})", nick, ""},
      {R"({"nick":"a\nb","chat":"0123456789abcdef"})", nick, ""},
      {R"({"nick":"a\u0085b","chat":"0123456789abcdef"})", nick, ""},
      {R"({"nick":7,"chat":"0123456789abcdef"})", nick, ""},
      {R"({"chat":"0123456789abcdef"})", nick, ""},
      {R"({"nick":"a","chat":"0123456789ABCDEF"})", chat, ""},
      {R"({"nick":"a","chat":"0123456789abcde"})", chat, ""},
      {R"({"nick":"a","chat":"0123456789abcdef'"})", chat, ""},
      {R"({"nick":"a"})", chat, ""},
      {R"(["a","0123456789abcdef"])", shape, ""},
      {"not json", shape, ""},
      {"", shape, ""},
      {R"({"nick":"Vos","kind":"request","chat":"0123456789abcdef"})", request, ""},
      {R"({"nick":"Vos","kind":"message"})", request, ""},
      {R"({"kind":"request"})", nick, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    NewMessageNotice n;
    const std::optional<std::string> error = read_new_message_notice(c.json, n);
    EXPECT_EQ(error.value_or(""), c.error);
    if (!error) {
      EXPECT_EQ(n.nick, c.nick_read);
      // The accepted rows all use this one chat id, so the table needs no column for it.
      EXPECT_EQ(n.chat, "0123456789abcdef");
      EXPECT_FALSE(n.request);
    }
  }
}

// A request leaves chat empty and sets the flag, which is how a caller tells it from a message.
TEST(NewMessageNotice, ARequestCarriesANickOnly) {
  NewMessageNotice n;
  EXPECT_EQ(read_new_message_notice(R"({"nick":"Blauwe Vos","kind":"request"})", n), std::nullopt);
  EXPECT_EQ(n.nick, "Blauwe Vos");
  EXPECT_EQ(n.chat, "");
  EXPECT_TRUE(n.request);
}

TEST(NewMessageNotice, TitleShowsNeitherMarkupNorInvisibleCharacters) {
  const struct {
    std::string nick, title;
  } cases[] = {
      {"Blauwe Vos", "Blauwe Vos"},
      {"\u202e" "Jan" "\u202c", "Jan"},                                    // right-to-left override
      {"Ja\u200bn\u200d\u2060\ufeff", "Jan"},                             // zero-width
      {"\u2066Vos\u2069\u2028Uil\u2029", "VosUil"},                       // isolates, separators
      {"\u00adZo\xc3\xab\u00a0van\u3000Dijk", "Zo\xc3\xab van Dijk"},  // soft hyphen, other spaces
      {"<b>Vos</b> & <a href='x'>", "\u2039b\u203aVos\u2039/b\u203a \uff06 \u2039a href='x'\u203a"},
      {"\U000e0041\U0001F600", "\U0001F600"},                                // tag character, emoji kept
      {"\u200b \u202e ", "VELOCRIN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nick);
    EXPECT_EQ(notice_title(c.nick), c.title);
  }
}

}  // namespace
}  // namespace velocrin
