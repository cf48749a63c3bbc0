// zq ask against the fake control plane through the plain-HTTP stand-in, in a network namespace
// of the test's own with this device known to the fake, which checks its signature on the two
// chat routes: turns, the one size retry, refusals, actions and the saved conversation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "agent/files_util.h"
#include "agent/machine_key.h"
#include "base/encoding.h"
#include "base/service_profile.h"
#include "base/text.h"
#include "support/fake_plane_test.h"
#include "support/temp_dir.h"
#include "tools/ask.h"
#include "tools/ask_chat.h"

namespace zq::tools {
namespace {

using json::Json;
using Words = std::vector<std::string>;
namespace test = agent::test;

// Holds the fixture's transport by reference, so each call of run_ask can own a fresh unique_ptr
// while every call reaches the same transport_, which must outlive it.
class Forward final : public service::ServiceTransport {
 public:
  explicit Forward(service::ServiceTransport& inner) : inner_(inner) {}
  tl::expected<service::ApiResponse, service::ReasonCode> exchange(const service::ApiRequest& r,
                                                                   int64_t deadline) override {
    return inner_.exchange(r, deadline);
  }

 private:
  service::ServiceTransport& inner_;
};

// A string body is served as raw text, which lets tests send non-JSON replies; any other body is
// served as JSON. A nonnegative times limits how many requests the entry answers, and -1 leaves it
// unlimited. For example, times 1 on a 400 lets the next turn fall through to the following 200
// entry.
Json answer(std::string_view path, int status, Json body, int times = -1) {
  Json a{{"host", "api"}, {"method", "POST"}, {"path", path}, {"status", status}};
  if (body.is_string())
    a["body"] = body;
  else
    a["body_json"] = std::move(body);
  if (times >= 0) a["times"] = times;
  return a;
}

struct Ran {
  // Holds run_ask's error text on failure, while out keeps whatever was written to the stream
  // either way.
  tl::expected<void, std::string> result;
  std::string out;
};

class AskNetns : public testing::DevicePlaneTest {
 protected:
  void SetUp() override {
    DevicePlaneTest::SetUp();
    // The base SetUp may skip or fail; going on would make directories for a test that will not
    // run.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
    // The key is made before any fake starts because the fake must list this device's public key
    // to accept its signatures.
    auto key = agent::load_machine_key(state_);
    ASSERT_TRUE(key) << key.error();
    pub_ = hex_encode(key->public_key());
  }

  void start(Json answers) {
    // Each call replaces fake_, so a loop can start a new fake per case after resetting the old
    // one.
    fake_ = std::make_unique<testing::FakeControlPlane>();
    ASSERT_EQ(fake_->start(Json{{"devices", Json::array({pub_})}, {"answers", answers}}), "");
  }

  Ran ask(Words words) {
    std::ostringstream out;
    AskEnv env;
    env.ctx_dir = run_;
    env.out = &out;
    // Records the mark each run asks for, so tests can check which fwmark reached the network
    // layer without a socket ever being marked.
    env.transport = [this](uint32_t mark) {
      marks_.push_back(mark);
      return std::make_unique<Forward>(transport_);
    };
    // --state comes first, so the test's words follow it exactly as given.
    Words args{"--state", state_};
    args.insert(args.end(), words.begin(), words.end());
    auto r = run_ask(args, env);
    return {std::move(r), out.str()};
  }

  std::vector<Json> sent(std::string_view path) const {
    std::vector<Json> out;
    for (const Json& r : fake_->requests())
      if (r["path"] == std::string(path)) out.push_back(r);
    return out;
  }
  static Json body_of(const Json& request) {
    return json::parse(request["body"].get<std::string>()).value();
  }
  static bool has_header(const Json& request, std::string_view lower) {
    for (const Json& h : request["headers"])
      if (ascii_lower(h[0].get<std::string>()) == lower) return true;
    return false;
  }
  std::string ctx_file() const { return ask_state_path(run_); }

  test_support::TempDir dir_;
  std::string state_ = dir_.path() + "/etc";
  std::string run_ = dir_.path() + "/run";
  std::string pub_;
  std::vector<uint32_t> marks_;
};

TEST_F(AskNetns, TurnSendsTheScrubbedSignedBodyAndActionsFeedTheNextTurn) {
  start(Json::array(
      {answer(kAskTurnPath, 200,
              Json{{"blocks", Json::array({Json{{"fallback", "Try these."}}})},
                   {"ctx", "c1"},
                   {"actions", Json{{"b", Json{{"kind", "email_support"},
                                               {"params", Json{{"handoff_code", "H-\x1b[2J1"}}}}},
                                    {"a", Json{{"kind", "open_help"},
                                               {"params", Json{{"slug", "re\x1b]0;xset"}}}}}}}},
              1),
       answer(kAskTurnPath, 200, Json{{"blocks", Json::array({Json{{"fallback", "Done."}}})}})}));
  // The spaced form and the unspaced 32-hex-digit form are both replaced by the same marker, and
  // the note is printed once for the message.
  const std::string number = "0123 4567 89ab cdef 0123 4567 89ab cdef";
  const Ran first = ask({"account", number, "and", "0123456789abcdef0123456789abcdef?"});
  ASSERT_TRUE(first.result) << first.result.error();
  // Actions are numbered in id order, a then b, so --action 1 is open_help and 2 is email_support.
  // The escape bytes in both params are dropped when printed.
  EXPECT_EQ(first.out,
            "note: an account number in your message was removed before it was sent\n"
            "Try these.\n\nactions:\n  1) open_help [a]\n  2) email_support [b]\n");
  ASSERT_EQ(sent(kAskTurnPath).size(), 1u);
  const Json req = sent(kAskTurnPath)[0];
  EXPECT_EQ(req["auth"], "ok");
  EXPECT_TRUE(has_header(req, "x-zq-device"));
  const Json body = body_of(req);
  // The signed body must equal the sorted single-line dump of itself, so the bytes the fake
  // verifies are canonical.
  EXPECT_EQ(req["body"].get<std::string>(), json::dump_sorted_line(body));
  EXPECT_EQ(body["message"]["text"],
            "account [account number removed] and [account number removed]?");
  EXPECT_EQ(body["ctx"], Json());
  EXPECT_EQ(body["event"], Json());
  EXPECT_EQ(body["turn_id"].get<std::string>().size(), 16u);
  // With no --fwmark the run asks for 51820.
  EXPECT_EQ(marks_, std::vector<uint32_t>{51820});

  const ServiceProfile& p = service_profile();
  // Words after --action are ignored.
  const Ran help = ask({"--action", "1", "ignored", "words"});
  ASSERT_TRUE(help.result) << help.result.error();
  EXPECT_EQ(help.out, fmt::format("{}/en/help/re]0;xset/\n", p.help_site));
  const Ran mail = ask({"--action", "+2"});
  ASSERT_TRUE(mail.result) << mail.result.error();
  EXPECT_EQ(mail.out, fmt::format("Email {}, subject: H-[2J1\n", p.support_address));
  // The last action taken is saved as a pending applied result and sent with the next turn.
  EXPECT_EQ(load_ask_state(run_).pending_event, PendingEvent(ActionResult{"b", "applied"}));
  EXPECT_EQ(sent(kAskTurnPath).size(), 1u);  // actions send nothing

  const Ran second = ask({"thanks"});
  ASSERT_TRUE(second.result) << second.result.error();
  // A blank line follows the blocks even when the reply lists no actions.
  EXPECT_EQ(second.out, "Done.\n\n");
  const Json next = body_of(sent(kAskTurnPath).at(1));
  EXPECT_EQ(next["ctx"], "c1");
  EXPECT_EQ(next["event"],
            (Json{{"action_id", "b"}, {"kind", "action_result"}, {"outcome", "applied"}}));
  // The reply had no ctx, so the saved file drops it. The pending event was sent with this turn
  // and is no longer saved.
  EXPECT_EQ(test::slurp(ctx_file()), R"({"actions":[]})");  // no ctx in the reply clears it
  EXPECT_EQ(test::stat_of(ctx_file()).st_mode & 07777, 0600u);
}

TEST_F(AskNetns, SizeRefusalIsSentOnceMoreWithoutContextOrEvent) {
  start(Json::array({answer(kAskTurnPath, 400, Json{{"reason", "size"}}, 1),
                     answer(kAskTurnPath, 200, Json{{"ctx", "c2"}})}));
  // The directory must exist here because the state file is written before any ask runs.
  ASSERT_EQ(::mkdir(run_.c_str(), 0700), 0);
  test::put(
      ctx_file(),
      R"({"ctx":"c0","actions":[],"pending_event":{"kind":"confirm_result","outcome":"failed"}})");
  const Ran r = ask({"a", "long", "question"});
  ASSERT_TRUE(r.result) << r.result.error();
  const auto turns = sent(kAskTurnPath);
  ASSERT_EQ(turns.size(), 2u);
  const Json a = body_of(turns[0]), b = body_of(turns[1]);
  EXPECT_EQ(a["ctx"], "c0");
  EXPECT_EQ(a["event"]["outcome"], "failed");
  // The retry drops ctx and event but keeps the message and mints a new turn_id. The saved state
  // then takes the second reply's ctx, and the pending event is gone.
  EXPECT_EQ(b["ctx"], Json());
  EXPECT_EQ(b["event"], Json());
  EXPECT_EQ(b["message"], a["message"]);
  EXPECT_NE(b["turn_id"], a["turn_id"]);
  EXPECT_EQ(load_ask_state(run_), (AskState{"c2", {}, std::nullopt}));
}

TEST_F(AskNetns, RefusalsArePrintedAndSaveNothing) {
  const struct {
    int status;
    Json body;
    // Exactly one of out and error is expected: an empty error means the run succeeds and prints
    // out.
    std::string out;    // empty: the run fails
    std::string error;  // prefix of the error
    size_t turns;
  } cases[] = {
      {403, Json{{"error", "cp.ask_limit_reached"}},
       "You've reached today's chat limit. Back tomorrow.\n", "", 1},
      {502, Json("<html><body>bad gateway</body></html>"), "request failed (HTTP 502)\n", "", 1},
      {400, Json{{"reason", "other"}, {"error", "cp.bad_request"}},
       "request refused: cp.bad_request (HTTP 400)\n", "", 1},
      {200, Json("<html>not json</html>"), "", "bad response: ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    start(Json::array({answer(kAskTurnPath, c.status, c.body)}));
    std::filesystem::create_directories(run_);
    test::put(ctx_file(), R"({"ctx":"keep","actions":[]})");
    const struct stat before = test::stat_of(ctx_file());
    const Ran r = ask({"hello"});
    if (c.error.empty()) {
      ASSERT_TRUE(r.result) << r.result.error();
      EXPECT_EQ(r.out, c.out);
    } else {
      ASSERT_FALSE(r.result);
      EXPECT_EQ(r.result.error().rfind(c.error, 0), 0u) << r.result.error();
    }
    EXPECT_EQ(sent(kAskTurnPath).size(), c.turns);
    const struct stat after = test::stat_of(ctx_file());
    // A matching inode and nanosecond mtime show the file was not rewritten at all, which is
    // stronger than its bytes being unchanged.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(test::slurp(ctx_file()), R"({"ctx":"keep","actions":[]})");
    // Dropping the fake lets the next case start one that answers with its own scripted reply.
    fake_.reset();
  }
}

TEST_F(AskNetns, ActionsByNumberAndTheConfirmation) {
  start(
      Json::array({answer(kAskConfirmPath, 200,
                          Json{{"blocks", Json::array({Json{{"type", "note"}, {"result", "failed"}},
                                                       Json{{"type", "outcome"},
                                                            {"result", "denied"},
                                                            {"fallback", "Not allowed."}}})}})}));
  ASSERT_EQ(::mkdir(run_.c_str(), 0700), 0);
  // The saved actions are numbered in file order: c is 1, w is 2, n is 3. The kind of w holds an
  // escape byte, which is dropped when it is printed.
  const std::string saved =
      R"({"actions":[["c",{"kind":"confirm","params":{"token":"tok-1"}}],)"
      R"(["w",{"kind":"web\u001b_only","params":null}],["n",{"kind":"confirm","params":{}}]]})";
  test::put(ctx_file(), saved);
  const std::string console(service_profile().console_host);
  const struct {
    Words args;
    std::string out;
    std::string error;
  } cases[] = {
      {{"--action", "0"}, "", "action numbers start at 1"},
      {{"--action", "4"}, "", "no action numbered 4; ask a question first to see the list"},
      {{"--action", "1"},
       "action 1 is a confirm: it asks the server to execute a prepared change. Re-run as: zq "
       "ask --action 1 --yes\n",
       ""},
      {{"--action", "2"},
       "zq cannot do 'web_only' from the command line -- open the app or " + console + "\n",
       ""},
      {{"--action", "3", "--yes"}, "", "confirm action is missing its token"},
      {{}, "", R"(usage: zq ask "<text>" | zq ask --action <n> [--yes] | zq ask --reset)"},
      {{"--fwmark", "0", "hi"},
       "",
       "--fwmark 0 would send this call into the tunnel's own route; use a nonzero mark "
       "(default 51820)"},
  };
  for (const auto& c : cases) {
    // Every case that has arguments has at least two, so c.args[1] is in range.
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0] + " " + c.args[1]);
    const Ran r = ask(c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(r.result) << r.result.error();
    } else {
      ASSERT_FALSE(r.result);
      EXPECT_EQ(r.result.error(), c.error);
    }
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(test::slurp(ctx_file()), saved);
  }
  // No case reached the network: bad numbers, an unconfirmed confirm, an unknown kind, a missing
  // token, no words and mark 0 all stop before sending.
  EXPECT_TRUE(fake_->requests().empty());

  const Ran yes = ask({"--action", "1", "--yes", "--fwmark", "7"});
  ASSERT_TRUE(yes.result) << yes.result.error();
  // Only the outcome block's fallback is printed; the note block has none.
  EXPECT_EQ(yes.out, "Not allowed.\n\n");
  const auto confirms = sent(kAskConfirmPath);
  ASSERT_EQ(confirms.size(), 1u);
  EXPECT_EQ(confirms[0]["body"], R"({"token":"tok-1"})");
  EXPECT_EQ(confirms[0]["auth"], "ok");
  EXPECT_EQ(marks_, std::vector<uint32_t>{7});
  const AskState after = load_ask_state(run_);
  // The pending event takes the outcome block's result, denied, not the note's failed. The saved
  // action list is emptied after the confirm.
  EXPECT_EQ(after.pending_event, PendingEvent(ConfirmResult{"denied"}));
  EXPECT_TRUE(after.actions.empty());
}

TEST_F(AskNetns, ResetRemovesTheConversation) {
  for (bool with_file : {true, false}) {
    if (with_file) {
      std::filesystem::create_directories(run_);
      test::put(ctx_file(), R"({"ctx":"x","actions":[]})");
    }
    // --reset wins over every other word, even an invalid mark 0 and an action number, and it
    // succeeds whether or not a conversation file exists.
    const Ran r = ask({"--reset", "--fwmark", "0", "--action", "9", "words"});
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_EQ(r.out, "conversation reset\n");
    EXPECT_FALSE(std::filesystem::exists(ctx_file()));
  }
}

}  // namespace
}  // namespace zq::tools
