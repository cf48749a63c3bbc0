// zq ask without a network: its option loop, the root check, the account-number scrub, the
// context file, the turn body, the printing of an answer and the refusal texts.
#include "tools/ask.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "agent/files_util.h"
#include "base/service_profile.h"
#include "cli/command_line.h"
#include "support/temp_dir.h"
#include "tools/ask_chat.h"

namespace zq::tools {
namespace {

using json::Json;
using Words = std::vector<std::string>;
namespace atest = agent::test;

// The text that takes the place of each account number that is removed.
constexpr const char* kRemoved = "[account number removed]";

// An empty error means the arguments must be accepted. Otherwise the exact message is expected.
// --base is accepted only when it equals the built-in API URL.
TEST(AskOptions, ParseErrorsAndValues) {
  const std::string base(cli::builtin_service_url(cli::ServiceRole::Api));
  const struct {
    Words args;
    std::string error;  // empty: accepted
  } cases[] = {
      {{"--action"}, "--action needs a value"},
      {{"--state"}, "--state needs a value"},
      {{"--fwmark"}, "--fwmark needs a value"},
      {{"--base"}, "--base needs a value"},
      {{"--action", "-1"}, "--action wants a number"},
      {{"--action", "x"}, "--action wants a number"},
      {{"--action", "+"}, "--action wants a number"},
      {{"--fwmark", "4294967296"}, "--fwmark wants a number"},
      {{"--fwmark", "1x"}, "--fwmark wants a number"},
      {{"--bogus"}, "unknown flag --bogus"},
      {{"--base", "https://staging.example.test"},
       "--base: the engine dials only the first-party host (" + base +
           "); a staging or stand-in host is not an option"},
      {{"--base", base, "hi"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto o = parse_ask_options(c.args);
    if (c.error.empty())
      EXPECT_TRUE(o) << o.error();
    else
      EXPECT_EQ(o ? std::string("accepted") : o.error(), c.error);
  }
}

// Words that are not flags join with single spaces in order. A repeated --action replaces the
// earlier one (+3, then 2, gives 2). A leading + is accepted where -1 is refused.
TEST(AskOptions, WordsJoinAndRepeatedOptionsReplace) {
  auto o = parse_ask_options(Words{"how", "--action", "+3", "do", "--yes", "--action", "2", "I",
                                   "--fwmark", "+7", "--state", "/s", "--reset"});
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->message, "how do I");
  EXPECT_EQ(o->action, 2u);
  EXPECT_TRUE(o->yes);
  EXPECT_TRUE(o->reset);
  EXPECT_EQ(o->fwmark, 7u);
  EXPECT_EQ(o->state_dir, "/s");
  // With no arguments the defaults are an empty message, fwmark 51820 and state directory
  // /etc/quorvelle.
  auto plain = parse_ask_options(Words{});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->message, "");
  EXPECT_EQ(plain->fwmark, 51820u);
  EXPECT_EQ(plain->state_dir, "/etc/quorvelle");
}

// running_as_root reads a file in /proc status form. It goes by the second field of the first Uid
// line, the effective uid. Too few fields, a non-number, no Uid line, an empty file or a missing
// file all count as not root.
TEST(AskRoot, EffectiveUidOfTheStatusFile) {
  test_support::TempDir dir;
  const struct {
    const char* status;
    bool root;
  } cases[] = {
      {"Name:\tzq\nUid:\t0\t0\t0\t0\n", true},
      {"Uid:\t65534\t0\t0\t0\n", true},  // real uid another user's, effective root
      {"Uid:\t0\t65534\t65534\t65534\n", false},
      {"Uid:\t0\n", false},
      {"Uid:\t0\tx\n", false},
      {"Gid:\t0\t0\n", false},
      {"Uid:\t1\t1\nUid:\t0\t0\n", false},  // the first line counts
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The same file is rewritten for each case.
    atest::put(dir.file("status"), c.status);
    EXPECT_EQ(running_as_root(dir.file("status")), c.root);
  }
  EXPECT_FALSE(running_as_root(dir.file("missing")));
}

// An account number is exactly 32 hex digits. They may come as one unbroken run or in groups
// joined by spaces, hyphens or punctuation such as the middle dot. Runs of 31, 33, 40 or 64 digits
// stay. A non-ASCII letter or digit between groups breaks them apart. Nine groups give one merged
// removal. Invalid bytes around a run are kept as they are.
TEST(AskScrub, AccountNumbersByStretchesRunsAndSpans) {
  const std::string hex32 = "0123456789abcdefABCDEF0123456789";
  const std::string groups8 = "0123 4567 89ab cdef 0123 4567 89ab cdef";
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"my id is " + groups8 + " thanks", std::string("my id is ") + kRemoved + " thanks"},
      {"0123-4567-89ab-cdef-0123-4567-89ab-cdef", kRemoved},
      {groups8 + " 0123", kRemoved},  // nine groups: the two windows overlap and merge
      {"xyz " + hex32 + " xyz", std::string("xyz ") + kRemoved + " xyz"},
      {hex32.substr(1), hex32.substr(1)},                     // 31
      {hex32 + "0", hex32 + "0"},                             // 33
      {hex32 + "01234567", hex32 + "01234567"},               // 40
      {hex32 + hex32, hex32 + hex32},                         // 64
      {"face bead cafe deaf fade dead beef abba", kRemoved},  // words of a to f
      {hex32 + "g", std::string(kRemoved) + "g"},             // g ends the stretch
      {"0123 4567 89ab cdef é 0123 4567 89ab cdef", "0123 4567 89ab cdef é 0123 4567 89ab cdef"},
      {"0123 4567 89ab cdef ٣ 0123 4567 89ab cdef", "0123 4567 89ab cdef ٣ 0123 4567 89ab cdef"},
      {"0123 4567 89ab cdef · 0123 4567 89ab cdef", kRemoved},  // punctuation joins
      {"12345678901234567890123456789012 g 0123", std::string(kRemoved) + " g 0123"},
      {"dead 0123456789abcdef0123456789abcdef", std::string("dead ") + kRemoved},
      {"no digits here", "no digits here"},
      {"\xff" + hex32 + "\xfe", "\xff" + std::string(kRemoved) + "\xfe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const Scrubbed s = scrub_account_numbers(c.in);
    EXPECT_EQ(s.text, c.out);
    // removed is true exactly when the text changed.
    EXPECT_EQ(s.removed, c.in != c.out);
  }
}

// Keys come out in the order ctx, actions, pending_event. Actions are [id, {kind, params}] pairs
// in stored order (b before a), and params with no value are written as null. A missing ctx is
// left out, but actions is written even when empty. Parsing the text gives back an equal state.
TEST(AskContextFile, WrittenInItsOneLineForm) {
  AskState s;
  s.ctx = "c1";
  s.actions = {{"b", {"confirm", Json{{"token", "t"}}}}, {"a", {"open_help", Json()}}};
  s.pending_event = ActionResult{"a", "applied"};
  EXPECT_EQ(ask_state_text(s),
            R"({"ctx":"c1","actions":[["b",{"kind":"confirm","params":{"token":"t"}}],)"
            R"(["a",{"kind":"open_help","params":null}]],)"
            R"("pending_event":{"kind":"action_result","action_id":"a","outcome":"applied"}})");
  EXPECT_EQ(parse_ask_state(ask_state_text(s)), s);
  AskState c;
  c.pending_event = ConfirmResult{"denied"};
  EXPECT_EQ(ask_state_text(c),
            R"({"actions":[],"pending_event":{"kind":"confirm_result","outcome":"denied"}})");
  EXPECT_EQ(parse_ask_state(ask_state_text(c)), c);
}

// Any structural fault makes the whole file read as the empty state: a duplicate key, a wrong
// type, a short action pair, an unknown event kind, a missing outcome, trailing text or a top
// level that is not an object.
TEST(AskContextFile, UnusableFilesReadAsTheEmptyState) {
  const char* empty_cases[] = {
      "",
      "not json",
      R"({"ctx":"a","ctx":"b"})",
      R"({"ctx":1})",
      R"({"actions":{}})",
      R"({"actions":[["a"]]})",
      R"({"actions":[["a",{"params":1}]]})",
      R"({"pending_event":{"kind":"other","outcome":"x"}})",
      R"({"pending_event":{"kind":"confirm_result"}})",
      R"({"ctx":"a"} x)",
      "[]",
  };
  for (const char* text : empty_cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_ask_state(text), AskState{});
  }
  // Surrounding whitespace and unknown keys are tolerated, and an action with no params reads as
  // params null.
  const AskState lenient = parse_ask_state(R"( {"actions":[["x",{"kind":"k"}]],"extra":5} )");
  ASSERT_EQ(lenient.actions.size(), 1u);
  EXPECT_EQ(lenient.actions[0].second, (ActionMin{"k", Json()}));
}

// A symlink planted at the state path must not be followed. The target keeps "keep", and the path
// ends up as a regular file with mode 0600 that loads back the saved state.
TEST(AskContextFile, SavedOwnerOnlyThroughARenameThatReplacesAPlantedLink) {
  test_support::TempDir dir;
  const std::string run = dir.path() + "/run";
  const std::string target = dir.file("elsewhere");
  atest::put(target, "keep");
  ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(target.c_str(), ask_state_path(run).c_str()), 0);
  AskState s;
  s.ctx = "secret-ish";
  save_ask_state(s, run);
  EXPECT_EQ(atest::slurp(target), "keep");
  const struct stat st = atest::stat_of(ask_state_path(run));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(load_ask_state(run), s);
}

// When the run directory is itself a symlink, nothing is written into the directory it points to.
TEST(AskContextFile, ADirectoryThatIsALinkIsRefused) {
  test_support::TempDir dir;
  const std::string real = dir.sub("real");
  const std::string link = dir.path() + "/run";
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  AskState s;
  s.ctx = "x";
  save_ask_state(s, link);
  EXPECT_EQ(atest::names_in(real), std::vector<std::string>{});
}

// On a first turn ctx, diag and event are null, and the last argument becomes os_version in the
// client block. dump_sorted_line sorts the keys, so the expected text is in key order.
TEST(AskTurnBody, FirstTurnSortedWithItsClientBlock) {
  const Json body = ask_turn_body("0011223344556677", std::nullopt, "hi", std::nullopt, "6.1.0");
  EXPECT_EQ(json::dump_sorted_line(body),
            R"({"client":{"actions":["open_help","email_support","confirm"],)"
            R"("app_version":"0.5.0","genui":1,"locale":"en","os_version":"6.1.0",)"
            R"("platform":"cli","surface":"app"},"ctx":null,"diag":null,"event":null,)"
            R"("message":{"text":"hi"},"turn_id":"0011223344556677","v":1})");
  // On a later turn, ctx and event come from the arguments.
  const Json next =
      ask_turn_body("t", std::string("c"), "m", PendingEvent(ConfirmResult{"failed"}), "k");
  EXPECT_EQ(next["ctx"], "c");
  EXPECT_EQ(json::dump_sorted_line(next["event"]),
            R"({"kind":"confirm_result","outcome":"failed"})");
}

// kernel_release trims surrounding whitespace and gives "unknown" for a missing file. The random
// source fills 8 bytes, and each is printed as two lower-case hex digits: bytes 0xa0 to 0xa7 give
// "a0a1a2a3a4a5a6a7".
TEST(AskTurnBody, KernelReleaseAndTurnId) {
  test_support::TempDir dir;
  atest::put(dir.file("osrelease"), " 6.1.0-13-amd64\n");
  EXPECT_EQ(kernel_release(dir.file("osrelease")), "6.1.0-13-amd64");
  EXPECT_EQ(kernel_release(dir.file("missing")), "unknown");
  auto id = new_turn_id([](std::span<uint8_t> b) {
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0xa0 + i);
    return true;
  });
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "a0a1a2a3a4a5a6a7");
  // A random source that refuses gives an error that begins with "random: ".
  auto refused = new_turn_id([](std::span<uint8_t>) { return false; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("random: ", 0), 0u);
}

// Only blocks whose fallback is a string are printed. Tab, CR, ESC and U+0085 are dropped and
// newlines are kept, with a blank line between blocks. Actions are numbered from 1 in byte order
// of their ids, with control characters dropped from the kind as well. A reply without ctx clears
// the old one.
TEST(AskReply, BlocksActionsInByteOrderAndContextCleared) {
  AskState s;
  s.ctx = "old";
  s.actions = {{"z", {"confirm", Json()}}};
  std::ostringstream out;
  render_ask_reply(
      s,
      json::parse(R"({"blocks":[{"fallback":"Hello\tthere\r\n\u001b[31mred\u0085"},)"
                  R"({"type":"x"},{"fallback":7},"str",{"fallback":"two"}],)"
                  R"("actions":{"b":{"kind":"email_support","params":{"handoff_code":"H"}},)"
                  R"("a":{"kind":"open\u001bhelp"}}})")
          .value(),
      out);
  EXPECT_EQ(out.str(),
            "Hellothere\n[31mred\n\ntwo\n\nactions:\n  1) openhelp [a]\n  2) email_support [b]\n");
  EXPECT_EQ(s.ctx, std::nullopt);
  ASSERT_EQ(s.actions.size(), 2u);
  EXPECT_EQ(s.actions[0].first, "a");
  EXPECT_EQ(s.actions[0].second.params, Json());
  EXPECT_EQ(s.actions[1].second.params, (Json{{"handoff_code", "H"}}));

  // When actions is not an object, the reply leaves no actions and prints nothing, and ctx is
  // replaced.
  std::ostringstream quiet;
  render_ask_reply(s, json::parse(R"({"ctx":"new","actions":["a"]})").value(), quiet);
  EXPECT_EQ(quiet.str(), "");
  EXPECT_EQ(s.ctx, "new");
  EXPECT_TRUE(s.actions.empty());
}

// Known cp error codes map to fixed texts. Any other string error becomes "request refused:
// <error> (HTTP n)". A body that is not JSON, or whose error is not a string, gives "request
// failed (HTTP n)".
TEST(AskReply, RefusalTexts) {
  const std::string support(service_profile().support_address);
  const struct {
    uint16_t status;
    const char* body;
    std::string text;
  } cases[] = {
      {401, R"({"error":"cp.unauthorized"})",
       "Not authorized. Run `zq up` first so this device is registered."},
      {429, R"({"error":"cp.rate_limited"})", "Too many requests -- wait a bit and try again."},
      {503, R"({"error":"cp.ask_disabled"})",
       "Chat is unavailable right now. Email " + support + " instead."},
      {403, R"({"error":"cp.ask_limit_reached"})",
       "You've reached today's chat limit. Back tomorrow."},
      {403, R"({"error":"cp.ask_policy_denied"})",
       "That's no longer possible -- ask again instead of retrying the same action."},
      {409, R"({"error":"cp.ask_proof_insufficient"})",
       "That's no longer available to confirm. Ask again from the start."},
      {500, R"({"error":"cp.internal"})", "request refused: cp.internal (HTTP 500)"},
      {400, R"({"error":"nothing we know"})", "request refused: nothing we know (HTTP 400)"},
      {502, "<html>bad gateway</html>", "request failed (HTTP 502)"},
      {400, R"({"error":5})", "request failed (HTTP 400)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(ask_error_text(c.status, c.body, support), c.text);
  }
}

// A refusal is printed and counts as handled, yet nothing is saved. An unreadable 200 is an error
// that begins with "bad response: ".
TEST(AskReply, HandledReplySavesOnlyOnSuccess) {
  test_support::TempDir dir;
  AskState s;
  s.pending_event = ActionResult{"a", "applied"};
  std::ostringstream out;
  ASSERT_TRUE(handle_ask_reply(s, 403, R"({"error":"cp.ask_limit_reached"})", out, dir.path(), ""));
  EXPECT_EQ(out.str(), "You've reached today's chat limit. Back tomorrow.\n");
  EXPECT_FALSE(std::filesystem::exists(ask_state_path(dir.path())));

  auto bad = handle_ask_reply(s, 200, "not json", out, dir.path(), "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("bad response: ", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(ask_state_path(dir.path())));

  ASSERT_TRUE(handle_ask_reply(s, 200, R"({"ctx":"c"})", out, dir.path(), ""));
  // The saved file holds no pending_event, so a successful reply uses up the event that was
  // waiting.
  EXPECT_EQ(atest::slurp(ask_state_path(dir.path())), R"({"ctx":"c","actions":[]})");
}

}  // namespace
}  // namespace zq::tools
