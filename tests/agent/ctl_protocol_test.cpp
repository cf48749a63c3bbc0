/*
 * Checks how control requests and replies are read and written. Each request line or invocation
 * text maps to an error word, and the empty word means the request was accepted. Account numbers
 * and release-device ids are validated, replies are written with sorted keys, and every written
 * request reads back to an equal value. Two helpers feed inputs to the parsers. word_of passes a
 * verb and its argument text to parse_ctl_invocation. line_word takes the "cmd" member off a whole
 * line before calling parse_ctl_request. The table-driven tests name each failing input through
 * SCOPED_TRACE.
 */
#include "agent/ctl_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace zq::agent {
namespace {

using json::Json;

// The error word of a request line, or "" when it is accepted.
std::string word_of(std::string_view verb, std::string_view text) {
  // rpcd is false here, so a ubus_rpc_session member would be kept and would make the request
  // fail, as InvocationTexts shows.
  auto r = parse_ctl_invocation(verb, text, false);
  return r ? std::string() : r.error();
}

// A whole line as the server reads it: the object's "cmd" is the verb.
std::string line_word(const std::string& text) {
  // Errors from reading the object come back unchanged: the empty line, a JSON array and a bare
  // JSON string all give bad_json in the cases below.
  auto object = parse_ctl_object(text);
  if (!object) return object.error();
  auto cmd = object->find("cmd");
  // A missing or non-string cmd is refused before any verb is looked up, so {} and {"cmd":5} give
  // bad_request rather than unknown_cmd.
  if (cmd == object->end() || !cmd->is_string()) return "bad_request";
  const std::string verb = cmd->get<std::string>();
  // cmd has to be removed first, because the cases show that any member a verb does not expect,
  // such as "x", gives bad_request.
  object->erase(cmd);
  auto r = parse_ctl_request(verb, *object);
  return r ? std::string() : r.error();
}

// Shape errors give bad_request: a member that is missing, has the wrong type, is extra or is
// repeated. A well-typed value that breaks its verb's rule gives that verb's own word, such as
// bad_location or bad_pause.
TEST(CtlProtocol, RequestLinesAndTheirWords) {
  // word is the expected error word, and the empty string means the line was accepted.
  struct Case {
    const char* line;
    const char* word;
  };
  // A duplicate key is refused even when both values agree. loc takes at most 32 characters (32
  // a's pass, 33 fail) and refuses upper case, a space and the empty string. A missing, null or
  // numeric loc is a shape error.
  const Case cases[] = {
      {R"({"cmd":"status"})", ""},
      {R"({"cmd":"status","x":1})", "bad_request"},
      {R"({})", "bad_request"},
      {R"({"cmd":5})", "bad_request"},
      {R"({"cmd":"statu"})", "unknown_cmd"},
      {R"([1,2])", "bad_json"},
      {R"("status")", "bad_json"},
      {"", "bad_json"},
      {R"({"cmd":"status","cmd":"status"})", "bad_request"},
      {R"({"cmd":"location_set","loc":"fra","loc":"ams"})", "bad_request"},
      // loc
      {R"({"cmd":"location_set","loc":"fra-2"})", ""},
      {R"({"cmd":"location_set","loc":"smart"})", ""},
      {R"({"cmd":"location_set","loc":"Fra"})", "bad_location"},
      {R"({"cmd":"location_set","loc":"fr a"})", "bad_location"},
      {R"({"cmd":"location_set","loc":""})", "bad_location"},
      {R"({"cmd":"location_set","loc":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})", ""},
      {R"({"cmd":"location_set","loc":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})", "bad_location"},
      {R"({"cmd":"location_set"})", "bad_request"},
      {R"({"cmd":"location_set","loc":null})", "bad_request"},
      {R"({"cmd":"location_set","loc":7})", "bad_request"},
      // pause
      {R"({"cmd":"pause"})", "bad_pause"},
      {R"({"cmd":"pause","until_resume":false})", "bad_pause"},
      {R"({"cmd":"pause","until_resume":true})", ""},
      {R"({"cmd":"pause","secs":59})", "bad_pause"},
      {R"({"cmd":"pause","secs":60})", ""},
      {R"({"cmd":"pause","secs":604800})", ""},
      {R"({"cmd":"pause","secs":604801})", "bad_pause"},
      {R"({"cmd":"pause","secs":60,"until_resume":true})", "bad_pause"},
      {R"({"cmd":"pause","secs":60,"until_resume":false})", ""},
      {R"({"cmd":"pause","secs":null,"until_resume":true})", ""},
      {R"({"cmd":"pause","secs":-1})", "bad_request"},
      {R"({"cmd":"pause","secs":4294967296})", "bad_request"},
      {R"({"cmd":"pause","secs":600.0})", "bad_request"},
      {R"({"cmd":"pause","secs":"600"})", "bad_request"},
      // remote_location
      {R"({"cmd":"remote_location"})", "bad_request"},
      {R"({"cmd":"remote_location","allow":false})", ""},
      {R"({"cmd":"remote_location","allow":1})", "bad_request"},
      // settings_set
      {R"({"cmd":"settings_set"})", ""},
      {R"({"cmd":"settings_set","rotation":"off","network_aware":false})", ""},
      {R"({"cmd":"settings_set","rotation":"sometimes"})", "bad_request"},
      {R"({"cmd":"settings_set","auto_switch":true})", "bad_request"},
      {R"({"cmd":"settings_set","network_aware":"yes"})", "bad_request"},
      {R"({"cmd":"signout","account":"x"})", "bad_request"},
  };
  // In the pause cases, either secs or until_resume true is needed, but not both. secs must lie in
  // 60..604800, which is one week (7*86400). Values that are negative, at or above 4294967296
  // (2^32), fractional or quoted give bad_request rather than bad_pause. A null secs counts as
  // absent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(line_word(c.line), c.word);
  }
}

// An account number is 32 hex digits in either case. Spaces, '-', '.' and '_' may separate the
// digits, and the whole text may be at most 64 bytes, so 32 digits plus 32 spaces pass while 33
// spaces fail.
TEST(CtlProtocol, AccountNumbersAndReleaseDevices) {
  const std::string hex32 = "0123456789abcdef0123456789ABCDEF";
  struct Case {
    std::string account;
    bool ok;
  };
  const Case cases[] = {
      {hex32, true},
      {"0123 4567 89ab cdef 0123 4567 89ab cdef", true},
      {"0123-4567.89ab_cdef 0123-4567-89ab-cdef", true},
      {"0123456789abcdef0123456789abcdeg", false},  // "g"
      {hex32.substr(1), false},                     // 31 digits
      {hex32 + "0", false},                         // 33 digits
      {hex32 + std::string(33, ' '), false},        // 65 bytes
      {hex32 + std::string(32, ' '), true},         // 64 bytes
      {"0123456789abcdef0123456789abcde\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    EXPECT_EQ(check_account_number(c.account), c.ok);
    // Wrapped as the account of link_preview, the same text must give bad_account exactly when
    // check_account_number refuses it.
    const std::string text = Json{{"account", c.account}}.dump();
    EXPECT_EQ(word_of("link_preview", text), c.ok ? "" : "bad_account");
  }
  const std::string id64(64, 'a');
  struct Release {
    std::string id;
    const char* word;
  };
  // release_device must be exactly 64 hex digits, and upper case is allowed. 63 or 65 characters,
  // or one non-hex character, give bad_release.
  const Release releases[] = {{id64, ""},
                              {std::string(32, 'A') + std::string(32, '0'), ""},
                              {std::string(63, 'a'), "bad_release"},
                              {std::string(65, 'a'), "bad_release"},
                              {std::string(63, 'a') + "g", "bad_release"}};
  for (const auto& r : releases) {
    SCOPED_TRACE(r.id);
    EXPECT_EQ(word_of("link_commit", Json{{"account", hex32}, {"release_device", r.id}}.dump()),
              r.word);
  }
  // With both fields bad, the reply is bad_account, so the account is checked before
  // release_device.
  EXPECT_EQ(word_of("link_commit", Json{{"account", "x"}, {"release_device", "y"}}.dump()),
            "bad_account");
}

// rpcd decides whether a string ubus_rpc_session member is dropped. Without rpcd, or when the
// member is not a string, it stays and counts as an unexpected member.
TEST(CtlProtocol, InvocationTexts) {
  struct Case {
    const char* name;
    std::string verb;
    std::string text;
    bool rpcd;
    const char* word;
  };
  // Empty or all-whitespace text reads as {}. The limit is 4096 bytes including padding, and it is
  // checked before encoding, so 4097 bytes of 0xff give too_large rather than bad_encoding.
  const Case cases[] = {
      {"empty is {}", "status", "", false, ""},
      {"white space is {}", "status", " \n\t ", false, ""},
      {"padded object", "status", "  {}  \n", false, ""},
      {"4096 bytes are read", "status", std::string(4096 - 2, ' ') + "{}", false, ""},
      {"4097 bytes", "status", std::string(4097 - 2, ' ') + "{}", false, "too_large"},
      {"too large before encoding", "status", std::string(4097, '\xff'), false, "too_large"},
      {"not UTF-8", "status", "{\"x\":\"\xff\"}", false, "bad_encoding"},
      {"not an object", "status", "[]", false, "bad_json"},
      {"unknown verb", "statu", "{}", false, "unknown_cmd"},
      {"rpcd session dropped", "status", R"({"ubus_rpc_session":"abc"})", true, ""},
      {"session kept without rpcd", "status", R"({"ubus_rpc_session":"abc"})", false,
       "bad_request"},
      {"non-string session stays", "status", R"({"ubus_rpc_session":5})", true, "bad_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_ctl_invocation(c.verb, c.text, c.rpcd);
    EXPECT_EQ(r ? std::string() : r.error(), c.word);
  }
}

// ctl_reply_json writes ok first and sorts object keys at every depth, including inside arrays. It
// leaves out an unset data or error member, and an error word that is not valid UTF-8 is written
// as internal.
TEST(CtlProtocol, RepliesAreWrittenInNormalForm) {
  struct Case {
    Reply reply;
    const char* line;
  };
  const Case cases[] = {
      {Reply::success(), R"({"ok":true})"},
      {Reply::success(Json::parse(R"({"b":1,"a":{"d":[{"z":1,"y":2}],"c":null}})")),
       R"({"ok":true,"data":{"a":{"c":null,"d":[{"y":2,"z":1}]},"b":1}})"},
      {ctl_error("busy"), R"({"ok":false,"error":"busy"})"},
      {Reply{false, std::nullopt, Json(3)}, R"({"ok":false,"data":3})"},
      {ctl_error("\xff"), R"({"ok":false,"error":"internal"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ctl_reply_json(c.reply), c.line);
  }
}

// Each request must match its exact line and must then compare equal after being read back the way
// line_word reads it. Optional members are left out when unset, for example Pause with
// until_resume false, a missing release_device, or the fourth SettingsSet field.
TEST(CtlProtocol, WrittenRequestsReadBackTheSame) {
  const std::string account = "0123 4567 89ab cdef 0123 4567 89ab cdef";
  struct Case {
    Request request;
    const char* line;
  };
  const Case cases[] = {
      {ctl::Status{}, R"({"cmd":"status"})"},
      {ctl::Locations{}, R"({"cmd":"locations"})"},
      {ctl::LocationSet{"fra"}, R"({"cmd":"location_set","loc":"fra"})"},
      {ctl::Reconnect{}, R"({"cmd":"reconnect"})"},
      {ctl::Pause{3600, false}, R"({"cmd":"pause","secs":3600})"},
      {ctl::Pause{std::nullopt, true}, R"({"cmd":"pause","until_resume":true})"},
      {ctl::Resume{}, R"({"cmd":"resume"})"},
      {ctl::RemoteLocation{false}, R"({"cmd":"remote_location","allow":false})"},
      {ctl::PairBegin{}, R"({"cmd":"pair_begin"})"},
      {ctl::PairEnd{}, R"({"cmd":"pair_end"})"},
      {LinkPreview{SecretText(account)},
       R"({"cmd":"link_preview","account":"0123 4567 89ab cdef 0123 4567 89ab cdef"})"},
      {LinkCommit{SecretText(account), std::string(64, 'f')},
       R"({"cmd":"link_commit","account":"0123 4567 89ab cdef 0123 4567 89ab cdef","release_device":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"})"},
      {LinkCommit{SecretText(account), std::nullopt},
       R"({"cmd":"link_commit","account":"0123 4567 89ab cdef 0123 4567 89ab cdef"})"},
      {Signout{}, R"({"cmd":"signout"})"},
      {IdentityReplace{}, R"({"cmd":"identity_replace"})"},
      {AccountCreate{}, R"({"cmd":"account_create"})"},
      {ctl::Settings{}, R"({"cmd":"settings"})"},
      {ctl::SettingsSet{"single", "off", false, std::nullopt},
       R"({"cmd":"settings_set","hops":"single","rotation":"off","network_aware":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto line = write_ctl_request(c.request);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, c.line);
    auto object = parse_ctl_object(*line);
    ASSERT_TRUE(object);
    // The cmd value is taken as a string and erased, which leaves only the arguments
    // parse_ctl_request expects.
    const std::string verb = (*object)["cmd"];
    object->erase("cmd");
    auto back = parse_ctl_request(verb, *object);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.request);
  }
}

// The path is the directory, then the interface name, then ".ctl". A default directory is used
// when none is given, and a given directory's trailing slash is not doubled.
TEST(CtlProtocol, SocketPath) {
  EXPECT_EQ(ctl_socket_path("quor0"), "/var/run/quorvelle/quor0.ctl");
  EXPECT_EQ(ctl_socket_path("wg7", "/tmp/x/"), "/tmp/x/wg7.ctl");
}

}  // namespace
}  // namespace zq::agent
