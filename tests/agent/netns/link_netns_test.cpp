// The account verbs against the fake control plane, device-signed and checked by it, through the
// plain-HTTP stand-in in a network namespace of the test's own: what each verb sends, how each
// answer comes back to the control socket, the new machine key of an identity replacement, the
// created account followed into its link call, and no account number in the log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "agent/ctl_protocol.h"
#include "agent/files_util.h"
#include "agent/link.h"
#include "agent/machine_key.h"
#include "agent/test_now.h"
#include "base/encoding.h"
#include "support/fake_plane_test.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zq::agent {
namespace {

using json::Json;

// A scripted answer of the api host; `body` is written as it is.
Json answer(std::string_view path, int status, std::string body, int times = 1) {
  // Each entry answers POST requests from the api host at `path` with `status` and `body`; `times`
  // is how many requests the entry serves, and the default of one covers a single call.
  return Json{{"host", "api"},    {"method", "POST"},        {"path", std::string(path)},
              {"status", status}, {"body", std::move(body)}, {"times", times}};
}

// The number a user types, and what is sent for it.
constexpr const char* kTyped = "0A1b-2C3d 4E5f.6789_ABCD-ef01-2345-6789";
// kTyped with its dashes, space, dot and underscore dropped and its letters lowered: "0A1b-2C3d"
// becomes "0a1b2c3d", 32 hex digits in all.
constexpr const char* kSent = "0a1b2c3d4e5f6789abcdef0123456789";

// device_ and transport_ come from the DevicePlaneTest base; every test here builds its own fake
// with start() before making a context.
class LinkNetns : public testing::DevicePlaneTest {
 protected:
  void start(Json answers) {
    // A fresh fake per start, so no answer or recorded request carries over from an earlier test.
    fake_ = std::make_unique<testing::FakeControlPlane>();
    // Only this device's public key is known to the fake, so only requests signed by device_ pass
    // its check; an empty string from start() means the fake came up.
    ASSERT_EQ(fake_->start(Json{{"devices", Json::array({hex_encode(device_->public_key())})},
                                {"answers", std::move(answers)}}),
              "");
  }

  // Replaces the scripted answers with these.
  bool script(Json answers) {
    // Swaps the fake's answer script while it keeps running; the requests recorded so far stay, so
    // later counts in exchanges() include them.
    const Json done = fake_->control(Json{{"set", Json{{"answers", std::move(answers)}}}});
    return done.is_object() && done.value("ok", false);
  }

  // No on_linked callback, and both flags false; every call in a test shares this registration and
  // io_.
  CallContext context() { return CallContext{*device_, registration_, {}, false, false, io_}; }

  // The request paths in the order the fake recorded them, across all verbs.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const Json& r : fake_->requests()) out.push_back(r["path"].get<std::string>());
    return out;
  }
  // The bodies sent to `path`, and what each was answered.
  std::vector<std::pair<std::string, std::string>> exchanges(std::string_view path) const {
    // Pairs each request body with the raw answer bytes; an answer that does not decode from
    // base64 shows as an empty string.
    std::vector<std::pair<std::string, std::string>> out;
    for (const Json& r : fake_->requests()) {
      // Requests to any other path are skipped, so the result keeps only this verb's exchanges in
      // recorded order.
      if (r["path"] != std::string(path)) continue;
      auto answer = base64_decode(r["answer_b64"].get<std::string>());
      out.emplace_back(r["body"].get<std::string>(),
                       answer ? std::string(answer->begin(), answer->end()) : "");
    }
    return out;
  }
  // Every request the fake checked passed its device check.
  void expect_all_signed() const {
    // A request with no "auth" field reads as "" and fails here, as does any check other than
    // "ok".
    for (const Json& r : fake_->requests()) EXPECT_EQ(r.value("auth", ""), "ok") << r["path"];
  }
  std::string machine_key() const { return test::slurp(dir_.file(kMachineKeyFile)); }
  std::string sha256_of_machine_key() const {
    // A hash of the key file lets a test compare its contents before and after a call without
    // holding the secret in the log or in a failure message.
    return test::command_output("sha256sum < '" + dir_.file(kMachineKeyFile) + "'");
  }

  // Declared before io_ because io_ reads dir_.path(), and members are built in declaration order.
  test_support::TempDir dir_;
  // The agent's io with its state directory moved into the temporary directory and its transport
  // replaced by the base's.
  const AgentIo io_ =
      test::with_transport(test::with_state_dir(system_agent_io(), dir_.path()), transport_);
  DeviceRegistration registration_{"routeros", {}, std::nullopt};
};

TEST_F(LinkNetns, PreviewSendsTheNormalizedNumberAndFiltersTheCandidates) {
  // The typed number, with mixed case and four kinds of separator, is accepted before it is sent.
  ASSERT_TRUE(check_account_number(kTyped));
  // The first candidate's 63-character ref is too short and is dropped; the second has a
  // 64-character ref, the odd platform "Mac" and a 71-character nickname with a line break.
  const Json candidates = Json::array(
      {Json{{"ref", std::string(63, 'c')}, {"platform", "ios"}, {"nickname", "short ref"}},
       Json{{"ref", std::string(64, 'D')},
            {"platform", "Mac"},
            {"nickname", std::string(40, 'a') + "\n" + std::string(30, 'b')},
            {"pays_for_premium", true}}});
  // Two link answers in order: the first for the preview checked below, the second an outcome of
  // "merge" that the second preview turns into bad_reply().
  start(Json::array({answer(kLinkPath, 200,
                            json::dump_line(Json{{"outcome", "linked_elsewhere"},
                                                 {"current_account_id_last4", "77ff"},
                                                 {"seat_candidates", candidates}})),
                     answer(kLinkPath, 200, R"({"outcome":"merge","permanent":false})")}));
  CallContext ctx = context();

  const AccountAnswer got = link_preview(ctx, kTyped);
  EXPECT_EQ(got.outcome, AccountOutcome(account::Keep{}));
  ASSERT_TRUE(got.reply.ok);
  EXPECT_EQ(got.reply.data["outcome"], "linked_elsewhere");
  // The answer's "current_account_id_last4" reaches the control socket as "current_account_last4".
  EXPECT_EQ(got.reply.data["current_account_last4"], "77ff");
  ASSERT_EQ(got.reply.data["seat_candidates"].size(), 1u);
  const Json& shown = got.reply.data["seat_candidates"][0];
  EXPECT_EQ(shown["ref"], std::string(64, 'D'));
  // "Mac" comes back as "other".
  EXPECT_EQ(shown["platform"], "other");
  // 70 printable characters and a line break: the break goes, and 64 stay.
  EXPECT_EQ(shown["nickname"], std::string(40, 'a') + std::string(24, 'b'));
  EXPECT_EQ(shown["pays_for_premium"], true);

  // The second scripted answer, {"outcome":"merge"}, is refused as a bad reply.
  EXPECT_EQ(link_preview(ctx, kTyped), bad_reply());

  const auto sent = exchanges(kLinkPath);
  ASSERT_EQ(sent.size(), 2u);
  // Both previews send the same body: the normalized number and "preview":true, with no release
  // field.
  for (const auto& [body, answered] : sent)
    EXPECT_EQ(body, std::string(R"({"account_number":")") + kSent + R"(","preview":true})");
  expect_all_signed();
}

TEST_F(LinkNetns, CommitAnswersAndRefusals) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    AccountAnswer want;
  };
  // The four answers are scripted in the order of the cases, and each commit below takes the next
  // one.
  const std::vector<Case> cases = {
      {"permanent absent counts as true",
       200,
       R"({"linked":true,"account_id_last4":"12ab"})",
       {Reply::success(Json{{"linked", true},
                            {"already_linked", false},
                            {"permanent", true},
                            {"account_last4", "12ab"}}),
        account::Linked{true}}},
      {"not linked", 200, R"({"linked":false,"permanent":true})", bad_reply()},
      {"the seat limit",
       409,
       R"({"error":"seat_limit","seats_used":3,"seats_max":3,"account_id_last4":"12ab"})",
       {Reply{false, "cp.seat_limit",
              Json{{"account_last4", "12ab"}, {"seats_max", 3}, {"seats_used", 3}}},
        account::Keep{}}},
      {"a five-character last four is left out",
       409,
       R"({"error":"seat_limit","seats_used":3,"seats_max":3,"account_id_last4":"12abc"})",
       {Reply{false, "cp.seat_limit", Json{{"seats_max", 3}, {"seats_used", 3}}}, account::Keep{}}},
  };
  Json answers = Json::array();
  for (const Case& c : cases) answers.push_back(answer(kLinkPath, c.status, c.body));
  start(answers);
  CallContext ctx = context();
  // Sent in capitals, 64 'E's reach the service lowered, as 64 'e's.
  const std::string release(64, 'E');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AccountAnswer got = link_commit(ctx, kTyped, release);
    // Replies are compared through their control-socket JSON, so field order and the error name
    // both count.
    EXPECT_EQ(got.outcome, c.want.outcome);
    EXPECT_EQ(ctl_reply_json(got.reply), ctl_reply_json(c.want.reply));
  }
  for (const auto& [body, answered] : exchanges(kLinkPath))
    EXPECT_EQ(body, std::string(R"({"account_number":")") + kSent + R"(","release_device":")" +
                        std::string(64, 'e') + R"("})");
  expect_all_signed();
}

TEST_F(LinkNetns, SignOutNotOfferedAndAfterTheServiceForgotTheDevice) {
  // The first 404 has no body; the second names device_unknown, and its retry takes the 200.
  start(Json::array({answer(kSignoutPath, 404, ""),
                     answer(kSignoutPath, 404, R"({"error":"device_unknown"})"),
                     answer(kSignoutPath, 200, R"({"signed_out":true,"keeps_premium":true})")}));
  CallContext ctx = context();
  // A 404 without a body means the service does not offer sign-out; the outcome keeps the current
  // account.
  EXPECT_EQ(sign_out(ctx), (AccountAnswer{Reply::failure("not_available"), account::Keep{}}));

  const AccountAnswer again = sign_out(ctx);
  EXPECT_EQ(again.outcome, AccountOutcome(account::SignedOut{}));
  EXPECT_EQ(again.reply, Reply::success(Json{{"signed_out", true}, {"keeps_premium", true}}));
  // After device_unknown the device registers once and the sign-out is sent again, so four
  // requests for two calls.
  EXPECT_EQ(paths(),
            (std::vector<std::string>{std::string(kSignoutPath), std::string(kSignoutPath),
                                      std::string(kRegisterPath), std::string(kSignoutPath)}));
  // Every sign-out attempt, the retry included, sends an empty JSON object.
  for (const auto& [body, answered] : exchanges(kSignoutPath)) EXPECT_EQ(body, "{}");
}

TEST_F(LinkNetns, IdentityReplacementWritesANewKey) {
  start(
      Json::array({answer(kSignoutPath, 200, R"({"signed_out":true,"account_id_last4":"12ab"})")}));
  // The key file starts out holding the seed that device_ signs with, so any later difference
  // shows a new key.
  test::put(dir_.file(kMachineKeyFile), hex_encode(device_->seed().span()));
  CallContext ctx = context();

  const AccountAnswer got = replace_identity(ctx);
  EXPECT_EQ(got.outcome, AccountOutcome(account::IdentityReplaced{}));
  EXPECT_EQ(got.reply, Reply::success(Json{{"signed_out", true},
                                           {"keeps_premium", false},
                                           {"account_last4", "12ab"},
                                           {"replaced", true}}));

  const std::string stored = machine_key();
  EXPECT_NE(stored, hex_encode(device_->seed().span()));
  struct stat st {};
  ASSERT_EQ(::stat(dir_.file(kMachineKeyFile).c_str(), &st), 0);
  // Only owner read and write on the new key, with no setuid, setgid or sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto loaded = load_machine_key(dir_.path());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_NE(service::device_id(*loaded), service::device_id(*device_));

  // openssl derives the public key from a PKCS#8 wrapping of the stored seed; sha256sum hashes
  // its 32 raw bytes.
  auto der = hex_decode("302e020100300506032b657004220420" + stored);
  ASSERT_TRUE(der);
  test::put(dir_.file("seed.der"), std::string(der->begin(), der->end()));
  // tail takes the last 32 bytes of the public-key DER, cut keeps the 64 hex digits, and the
  // expected value gains the trailing newline of the command output.
  EXPECT_EQ(test::command_output("openssl pkey -inform DER -in '" + dir_.file("seed.der") +
                                 "' -pubout -outform DER | tail -c 32 | sha256sum | cut -c1-64"),
            service::device_id(*loaded) + "\n");
}

TEST_F(LinkNetns, AKeyThatCannotBeWrittenAnswersIoAndKeepsTheOldOne) {
  // times is 2 because replace_identity is called twice in this test.
  start(Json::array({answer(kSignoutPath, 200, R"({"signed_out":true})", 2)}));
  test::put(dir_.file(kMachineKeyFile), hex_encode(device_->seed().span()));
  const std::string before = sha256_of_machine_key();
  // A directory at the temporary name makes writing the new key fail, while the real key file
  // stays untouched.
  ASSERT_EQ(::mkdir(dir_.file(".machine.key.tmp").c_str(), 0700), 0);
  CallContext ctx = context();

  testing::LogCapture logs;
  const AccountAnswer got = replace_identity(ctx);
  // The service has already signed out, so the outcome is SignedOut even though the reply is the
  // "io" failure.
  EXPECT_EQ(got, (AccountAnswer{Reply::failure("io"), account::SignedOut{}}));
  EXPECT_EQ(sha256_of_machine_key(), before);
  // The warning is logged exactly once, naming the key file followed by the error text.
  EXPECT_EQ(logs.count(" WARN zq::agent::link: signed out, but the new machine key could not be "
                       "written; the old key stays error=writing " +
                       dir_.file(kMachineKeyFile) + ": "),
            1u)
      << logs.text();

  // A random source that refuses names the reason's variant.
  ASSERT_EQ(::rmdir(dir_.file(".machine.key.tmp").c_str()), 0);
  AgentIo no_new_key = ctx.io;
  // The wrapper refuses only 32-byte requests; every other size goes to the system source, so
  // signing still works.
  no_new_key.fill = [system = system_agent_io().fill](std::span<uint8_t> out) {
    // The signing nonces still come; only the 32 bytes of a new key are refused.
    return out.size() != 32 && system(out);
  };
  // The same context as ctx with only the io replaced.
  CallContext refusing{
      ctx.key,   ctx.registration, ctx.on_linked, ctx.on_demand_pairing, ctx.registration_attempted,
      no_new_key};
  EXPECT_EQ(replace_identity(refusing),
            (AccountAnswer{Reply::failure("io"), account::SignedOut{}}));
  // The generation failure is logged by its variant name, CpInternal, and the key file still
  // hashes the same.
  EXPECT_EQ(logs.count("error=generating a machine key: CpInternal"), 1u) << logs.text();
  EXPECT_EQ(sha256_of_machine_key(), before);
}

TEST_F(LinkNetns, ACreatedAccountIsLinkedAtOnceAndShownOnce) {
  // Only the link is scripted; the create request gets the fake's own answer, read back below for
  // the number.
  start(Json::array({answer(kLinkPath, 200, R"({"linked":true,"permanent":false})")}));
  CallContext ctx = context();
  const AccountAnswer got = create_account(ctx);
  EXPECT_EQ(got.outcome, AccountOutcome(account::Linked{false}));
  ASSERT_TRUE(got.reply.ok) << ctl_reply_json(got.reply);

  const auto created = exchanges(kCreatePath);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].first, "{}");
  // The number is read from the fake's recorded create answer, the only place it appears.
  const std::string number = json::parse(created[0].second).value()["account_number"];
  ASSERT_EQ(number.size(), 32u);
  const auto linked = exchanges(kLinkPath);
  ASSERT_EQ(linked.size(), 1u);
  // The link after a creation sends only the number: no preview flag and no release device.
  EXPECT_EQ(linked[0].first, R"({"account_number":")" + number + R"("})");

  std::string dashed;
  // Eight groups of four hex digits joined by seven dashes: 32 + 7 = 39 characters.
  for (size_t i = 0; i < 32; i += 4) dashed += (i ? "-" : "") + number.substr(i, 4);
  EXPECT_EQ(got.reply.data["account_number"], dashed);
  EXPECT_EQ(dashed.size(), 39u);
  EXPECT_EQ(got.reply.data["shown_once"], true);
  EXPECT_EQ(got.reply.data["linked"], true);
  expect_all_signed();

  // Capitals in the new number are lowered before it is linked and shown.
  ASSERT_TRUE(script(Json::array(
      {answer(kCreatePath, 200, R"({"account_number":"ABCDEF0123456789ABCDEF0123456789"})"),
       answer(kLinkPath, 200, R"({"linked":true})")})));
  const AccountAnswer upper = create_account(ctx);
  EXPECT_EQ(upper.reply.data["account_number"], "abcd-ef01-2345-6789-abcd-ef01-2345-6789");
  // at(1) is this second creation's link; at(0) is the earlier one.
  EXPECT_EQ(exchanges(kLinkPath).at(1).first,
            R"({"account_number":"abcdef0123456789abcdef0123456789"})");
}

TEST_F(LinkNetns, ACreatedAccountWhoseLinkFailsIsNotShown) {
  // The dropped answer serves two requests, so both link attempts go unanswered.
  Json dropped = answer(kLinkPath, 200, "", 2);
  dropped["drop"] = true;
  start(Json::array({dropped}));
  CallContext ctx = context();

  // Unanswered twice: the second try's answer is taken.
  EXPECT_EQ(create_account(ctx),
            (AccountAnswer{Reply::failure("cp.unreachable"), account::Keep{}}));
  // One create and two link tries, with no third.
  EXPECT_EQ(paths(), (std::vector<std::string>{std::string(kCreatePath), std::string(kLinkPath),
                                               std::string(kLinkPath)}));

  // A number the router cannot use is never linked.
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  // Too short, a non-hex 'g' in the last place, the dashed 39-character form, a number instead of
  // a string, and the wrong field name.
  const std::vector<std::string> unusable = {
      R"({"account_number":"12345"})",
      R"({"account_number":")" + hex32.substr(0, 31) + R"(g"})",
      R"({"account_number":"0123-4567-89ab-cdef-0123-4567-89ab-cdef"})",
      R"({"account_number":12345678901234567890123456789012})",
      R"({"number":")" + hex32 + R"("})",
  };
  for (const std::string& body : unusable) {
    SCOPED_TRACE(body);
    ASSERT_TRUE(script(Json::array({answer(kCreatePath, 200, body)})));
    EXPECT_EQ(create_account(ctx), bad_reply());
  }
  // Still the two link attempts from the first part: none of the five numbers led to a link.
  EXPECT_EQ(exchanges(kLinkPath).size(), 2u);

  // A refusal of the creation is answered as it is.
  ASSERT_TRUE(script(Json::array({answer(kCreatePath, 429, R"({"error":"rate_limited"})")})));
  // A refused creation comes back with "cp." in front of the service's error name.
  EXPECT_EQ(create_account(ctx),
            (AccountAnswer{Reply::failure("cp.rate_limited"), account::Keep{}}));
}

TEST_F(LinkNetns, NoAccountNumberReachesTheLog) {
  // Link answers are taken in the order of the requests below: the preview, then the commit and
  // the created account's link, then the commit with a release.
  start(Json::array({answer(kLinkPath, 200, R"({"outcome":"link"})"),
                     answer(kLinkPath, 200, R"({"linked":true})", 2),
                     answer(kLinkPath, 500, R"({"error":"internal"})"),
                     answer(kSignoutPath, 200, R"({"signed_out":true})", 2)}));
  test::put(dir_.file(kMachineKeyFile), hex_encode(device_->seed().span()));
  // A trace filter, so every level the link code logs is captured and searched.
  auto trace = log::Filter::parse("trace");
  ASSERT_TRUE(trace);
  testing::LogCapture logs(*trace);
  CallContext ctx = context();

  std::vector<AccountAnswer> answers;
  for (const PendingRequest& request : std::vector<PendingRequest>{
           LinkPreview{SecretText(kTyped)}, LinkCommit{SecretText(kTyped), std::nullopt},
           AccountCreate{}, LinkCommit{SecretText(kTyped), std::string(64, 'a')}, Signout{},
           IdentityReplace{}})
    answers.push_back(run_account_request(ctx, request));
  EXPECT_EQ(answers[0].outcome, AccountOutcome(account::Keep{}));
  // The answer leaves out "permanent", which counts as true.
  EXPECT_EQ(answers[1].outcome, AccountOutcome(account::Linked{true}));
  EXPECT_EQ(answers[2].outcome, AccountOutcome(account::Linked{true}));
  // The 500 answer reaches the reply as "cp.internal".
  EXPECT_EQ(answers[3].reply.error, "cp.internal");
  EXPECT_EQ(answers[4].outcome, AccountOutcome(account::SignedOut{}));
  EXPECT_EQ(answers[5].outcome, AccountOutcome(account::IdentityReplaced{}));

  const std::string created =
      json::parse(exchanges(kCreatePath).at(0).second).value()["account_number"];
  const std::string text = logs.text();
  EXPECT_NE(text.find("zq::agent::link"), std::string::npos);  // the capture saw the calls
  // The typed form, the sent form, its first 16 digits, the created number and its dashed shown
  // form each must be absent.
  for (const std::string& secret :
       {std::string(kTyped), std::string(kSent), std::string(kSent).substr(0, 16), created,
        answers[2].reply.data["account_number"].get<std::string>()}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(text.find(secret), std::string::npos);
  }
  // Nor any file of the state directory.
  for (const std::string& name : test::names_in(dir_.path()))
    for (const std::string& secret : {std::string(kSent), created})
      EXPECT_EQ(test::slurp(dir_.file(name)).find(secret), std::string::npos) << name;
}

}  // namespace
}  // namespace zq::agent
