// The account answers and what they become without a service: the request bodies, the lenient
// readers, the device views, the mapping of the service's refusals, the reply data of the link
// answers and what a /v1/me answer changes.
#include "agent/link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/ctl_protocol.h"
#include "support/log_capture.h"

namespace zq::agent {
namespace {

using json::Json;

// A 64-digit lower-case hex string, the only length of device reference that sanitize_device_view
// accepts: the cases below refuse 63 and 65 digits. It serves as the reference in the device cases
// and as a release reference in the account body cases.
const std::string kRef(64, 'a');

// Parses expected reply data from literal JSON so it can be compared with a reply's data as a Json
// value rather than as text; value() assumes the literal always parses.
Json data_of(const std::string& text) { return json::parse(text).value(); }

// Normalizing strips every separator and lower-cases the hex letters, so "0123-4567 89AB.CDEF_…"
// becomes the 32 digits below. account_body is compared as exact text, so key order and each
// left-out key are part of what it must produce.
TEST(AccountBody, NormalizesTheNumberAndWritesTheKeysInOrder) {
  struct Case {
    const char* name;
    std::string account;
    bool preview;
    // A device reference to release. A commit writes it lower-cased (32 'A' then 32 'b' comes out
    // as 32 'a' then 32 'b'), and a preview body leaves it out even when it is given.
    std::optional<std::string> release;
    std::string want;
  };
  const std::string digits = "0123456789abcdef0123456789abcdef";
  const std::vector<Case> cases = {
      {"mixed case with every separator", "0123-4567 89AB.CDEF_0123-4567-89aB-cDeF", true,
       std::nullopt, R"({"account_number":")" + digits + R"(","preview":true})"},
      {"a commit", digits, false, std::nullopt, R"({"account_number":")" + digits + R"("})"},
      {"a commit releasing a device", digits, false, std::string(32, 'A') + std::string(32, 'b'),
       R"({"account_number":")" + digits + R"(","release_device":")" + std::string(32, 'a') +
           std::string(32, 'b') + R"("})"},
      {"a preview never names a device to release", digits, true, kRef,
       R"({"account_number":")" + digits + R"(","preview":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each input, separators and mixed case included, must pass the check before it is normalized;
    // normalizing alone would not show that the check accepts these forms.
    ASSERT_TRUE(check_account_number(c.account));
    const SecretText n = normalize_account_number(c.account);
    EXPECT_EQ(n.view(), digits);
    // A commit body has no "preview" key at all, not "preview":false, and release_device follows
    // account_number.
    EXPECT_EQ(account_body(n, c.preview, c.release).view(), c.want);
  }
  // Letters beyond f and any other byte are dropped, never kept or mapped.
  EXPECT_EQ(normalize_account_number("zZ-1G\xc3\xa9"
                                     "F")
                .view(),
            "1f");
}

// A reference that is not exactly 64 hex digits, in either case, refuses the whole view. A
// platform that does not pass its checks is replaced by "other" instead. The nickname is filtered
// character by character and cut to 64 characters, never refused.
TEST(DeviceView, FiltersReferencePlatformAndNickname) {
  struct Case {
    const char* name;
    std::string ref;
    std::string platform;
    std::optional<std::string> nickname;
    // nullopt here means the whole view is dropped, which only a bad reference causes among these
    // cases; a bad platform or nickname still yields a view.
    std::optional<DeviceView> want;
  };
  // Seventy printable bytes; the expected nickname keeps only the first 64.
  const std::string seventy(70, 'n');
  const std::vector<Case> cases = {
      {"kept as it came", kRef, "routeros", "Office", DeviceView{kRef, "routeros", "Office"}},
      {"upper-case hex reference", std::string(64, 'F'), "a_b-9", std::nullopt,
       DeviceView{std::string(64, 'F'), "a_b-9", std::nullopt}},
      {"63 digits", std::string(63, 'a'), "ios", "x", std::nullopt},
      {"65 digits", std::string(65, 'a'), "ios", "x", std::nullopt},
      {"not hex", std::string(63, 'a') + "g", "ios", "x", std::nullopt},
      {"capital in the platform", kRef, "Mac", std::nullopt,
       DeviceView{kRef, "other", std::nullopt}},
      {"empty platform", kRef, "", std::nullopt, DeviceView{kRef, "other", std::nullopt}},
      {"platform of 16", kRef, std::string(16, 'p'), std::nullopt,
       DeviceView{kRef, std::string(16, 'p'), std::nullopt}},
      {"platform of 17", kRef, std::string(17, 'p'), std::nullopt,
       DeviceView{kRef, "other", std::nullopt}},
      {"platform with a space", kRef, "open wrt", std::nullopt,
       DeviceView{kRef, "other", std::nullopt}},
      {"70 printable characters", kRef, "ios", seventy,
       DeviceView{kRef, "ios", seventy.substr(0, 64)}},
      {"line break and tab", kRef, "ios", "my\nphone\t", DeviceView{kRef, "ios", "myphone"}},
      {"DEL and the C1 controls", kRef, "ios",
       "a\x7f"
       "b\xc2\x85"
       "c\xc2\x9f"
       "d\xc2\xa0",
       DeviceView{kRef, "ios", "abcd\xc2\xa0"}},
      {"bytes that are not UTF-8", kRef, "ios",
       "a\xff"
       "b\xc0\xafz\xed\xa0\x80",
       DeviceView{kRef, "ios", "abz"}},
      // 64 characters, not bytes: a two-byte letter counts once.
      {"counted in characters", kRef, "ios",
       std::string(35, 'x') +
           [] {
             // Builds 35 two-byte characters, 70 bytes, after 35 'x', giving 70 characters and 105
             // bytes in all.
             std::string s;
             for (int i = 0; i < 35; ++i) s += "\xc3\xa9";
             return s;
           }(),
       DeviceView{kRef, "ios",
                  std::string(35, 'x') +
                      [] {
                        // 29 is 64 minus the 35 'x' characters, so the kept nickname is 64
                        // characters but 93 bytes long: the cut is made on character bounds, never
                        // inside a sequence.
                        std::string s;
                        for (int i = 0; i < 29; ++i) s += "\xc3\xa9";
                        return s;
                      }()}},
      {"a nickname of control characters only stays, empty", kRef, "ios", "\r\n",
       DeviceView{kRef, "ios", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // DeviceView must compare by value, and a nullopt want is matched only by a refused view.
    EXPECT_EQ(sanitize_device_view(c.ref, c.platform, c.nickname), c.want);
  }
}

// Any 2xx body is passed through unread, even "not json". A 404 on the sign-out path is
// not_available unless the body names an error word. A 404 elsewhere is cp.unreachable. A known
// error word gains the "cp." prefix, and an unknown one becomes cp.internal. Details are kept only
// when their type and form pass their checks, and the account_id_last4 keys are renamed to
// account_last4.
TEST(CpRequest, MapsEveryKindOfAnswer) {
  using Result = tl::expected<SignedReply, std::string>;
  struct Case {
    const char* name;
    Result result;
    std::string_view path;
    tl::expected<std::string, Reply> want;
  };
  // Wraps a status and body as the transport would hand them over; the third SignedReply field is
  // left empty.
  auto reply = [](uint16_t status, std::string body) {
    return Result(SignedReply{std::move(body), status, std::nullopt});
  };
  // The refusal Reply each case expects: ok is false, and a null details means the reply carries
  // no details at all.
  auto error = [](const char* word, Json details = nullptr) {
    return tl::unexpected(Reply{false, word, std::move(details)});
  };
  // In "details that fail their checks", every detail is dropped: a fractional or string count, a
  // null retry_at, the unknown reason "other", a last four with a space, and a numeric requested
  // last four. The error word still survives.
  const std::vector<Case> cases = {
      {"200", reply(200, "{\"linked\":true}"), kLinkPath, std::string("{\"linked\":true}")},
      {"299 with anything", reply(299, "not json"), kLinkPath, std::string("not json")},
      {"404 on sign-out, empty body", reply(404, ""), kSignoutPath, error("not_available")},
      {"404 on sign-out, an object without error", reply(404, "{\"x\":1}"), kSignoutPath,
       error("not_available")},
      {"404 on sign-out naming an error", reply(404, R"({"error":"device_unknown"})"), kSignoutPath,
       error("cp.device_unknown")},
      {"404 elsewhere, empty body", reply(404, ""), kLinkPath, error("cp.unreachable")},
      {"an unknown word", reply(400, R"({"error":"no_such_word"})"), kLinkPath,
       error("cp.internal")},
      {"the seat limit with its details",
       reply(409,
             R"({"error":"seat_limit","seats_used":3,"seats_max":3,"account_id_last4":"12ab"})"),
       kLinkPath,
       error("cp.seat_limit",
             Json{{"seats_used", 3}, {"seats_max", 3}, {"account_last4", "12ab"}})},
      {"a last four of five characters is left out",
       reply(409, R"({"error":"seat_limit","seats_used":3,"account_id_last4":"12abc"})"), kLinkPath,
       error("cp.seat_limit", Json{{"seats_used", 3}})},
      {"details that fail their checks",
       reply(409, R"({"error":"seat_limit","seats_used":3.5,"seats_max":"3","retry_at":null,)"
                  R"("reason":"other","account_id_last4":"1 2","requested_account_id_last4":7})"),
       kLinkPath, error("cp.seat_limit")},
      {"every detail",
       reply(429, R"({"error":"rate_limited","retry_at":1800000000,"reason":"seniority",)"
                  R"("requested_account_id_last4":"Zz9","extra":"x"})"),
       kLinkPath,
       error("cp.rate_limited", Json{{"retry_at", 1800000000},
                                     {"reason", "seniority"},
                                     {"requested_account_last4", "Zz9"}})},
      {"reason cap", reply(403, R"({"error":"seat_limit","reason":"cap"})"), kLinkPath,
       error("cp.seat_limit", Json{{"reason", "cap"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = cp_request(c.result, c.path);
    // The two sides must agree on success before either is dereferenced, or *c.want and error()
    // below would read the wrong member.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().ok, false);
      // The error word is checked on its own first, so a mismatch names it plainly before the full
      // rendered replies are compared.
      EXPECT_EQ(got.error().error, c.want.error().error);
      // Compared as written on the control socket, where the keys are sorted.
      EXPECT_EQ(ctl_reply_json(got.error()), ctl_reply_json(c.want.error()));
    }
  }
}

// A transport failure, with no status at all, becomes cp.unreachable with no details. The
// transport's error text is logged once at WARN with the path.
TEST(CpRequest, NoAnswerIsUnreachableAndLoggedWithThePath) {
  testing::LogCapture logs;
  const tl::expected<SignedReply, std::string> none =
      tl::unexpected(std::string("POST /v1/account/link: cp.unreachable"));
  auto got = cp_request(none, kLinkPath);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Reply::failure("cp.unreachable"));
  // The count must be exactly one: the failure is logged once, not once per layer.
  EXPECT_EQ(logs.count(" WARN zq::agent::link: /v1/account/link did not answer "
                       "error=POST /v1/account/link: cp.unreachable"),
            1u)
      << logs.text();
}

// An absent field takes its default, an unknown key is ignored, and null counts as absent for an
// optional field. A present field of the wrong type makes the whole read fail instead of falling
// back to its default.
TEST(AccountReaders, AreLenientButTyped) {
  // Defaults, unknown keys, and null for an optional field.
  auto me = read_me(R"({"mesh":{"any":[1]},"blocked":null,"unknown":5})");
  ASSERT_TRUE(me);
  // Equal to a default Me: "mesh" is ignored, and "blocked":null reads as absent.
  EXPECT_EQ(*me, Me{});
  auto full = read_me(
      R"({"tier":"pro","blocked":"abuse","account":{"linked":true,"account_id_last4":"12ab",)"
      R"("removable":true},"desired_location":"de-fra","desired_at":1800000000,)"
      R"("carrier":{"state":"on"},"max_hops":2})");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (Me{"pro", "abuse", MeAccount{true, "12ab", true}, "de-fra", 1'800'000'000,
                       MeCarrier{"on"}, 2}));
  // An empty text, a non-object, and one wrongly typed field each refuse the whole answer; a
  // fractional max_hops and a string desired_at count as wrong types.
  for (const char* bad : {"[]", "", "{\"tier\":5}", "{\"account\":{\"linked\":\"yes\"}}",
                          "{\"max_hops\":2.5}", "{\"carrier\":[]}", "{\"desired_at\":\"1\"}"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(read_me(bad), std::nullopt);
  }

  // code and expires_at are both required, and permanent defaults to true when absent.
  EXPECT_EQ(read_pair_code(R"({"code":"ABCD-2345","expires_at":1800000600})"),
            (PairCode{"ABCD-2345", 1'800'000'600, true}));
  EXPECT_EQ(read_pair_code(R"({"code":"A","expires_at":1,"permanent":false})")->permanent, false);
  EXPECT_EQ(read_pair_code(R"({"code":"ABCD-2345"})"), std::nullopt);
  EXPECT_EQ(read_pair_code(R"({"expires_at":1})"), std::nullopt);

  // A candidate that does not read is skipped; the rest of the answer stands.
  auto preview = read_preview(
      R"({"outcome":"link","seat_candidates":[{"platform":"ios"},7,{"ref":"r","nickname":null}]})");
  ASSERT_TRUE(preview);
  // permanent defaults to true here as well.
  EXPECT_TRUE(preview->permanent);
  ASSERT_TRUE(preview->seat_candidates);
  // The reader does not filter references ("r" is kept); that filtering happens in preview_answer.
  // A candidate needs only a ref: a missing platform reads as "" and a null nickname as nullopt.
  // Candidates without a ref, such as the bare number 7, are skipped.
  EXPECT_EQ(*preview->seat_candidates, (std::vector<Candidate>{{"r", "", std::nullopt}}));
  // seat_candidates itself must be an array; an object refuses the whole preview.
  EXPECT_EQ(read_preview(R"({"outcome":"link","seat_candidates":{}})"), std::nullopt);

  // Only "linked" is given, and the rest take their defaults: already_linked is false and
  // permanent is true.
  EXPECT_EQ(read_commit(R"({"linked":true})"),
            (CommitWire{true, false, std::nullopt, true, std::nullopt}));
  // released_device must be an object; a plain string refuses the whole commit.
  EXPECT_EQ(read_commit(R"({"linked":true,"released_device":"ios"})"), std::nullopt);
  EXPECT_EQ(read_signout(R"({"signed_out":true,"keeps_premium":true})"),
            (SignoutWire{true, true, std::nullopt}));

  // Extra keys are ignored, but account_number must be a string and must be present.
  auto made = read_made(R"({"account_number":"0123","x":1})");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->account_number.view(), "0123");
  EXPECT_FALSE(read_made(R"({"account_number":123})"));
  EXPECT_FALSE(read_made("{}"));
}

// Exactly these three outcome words are accepted, matched with their case. Every preview leaves
// the account as it was (Keep), and the reply fills duplicate_subscription=false and
// permanent=true when the body does not give them.
TEST(LinkAnswers, PreviewTakesTheThreeOutcomesAndFiltersItsCandidates) {
  for (const char* outcome : {"link", "already_linked", "linked_elsewhere"}) {
    SCOPED_TRACE(outcome);
    auto answer = preview_answer(std::string(R"({"outcome":")") + outcome + "\"}");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->outcome, AccountOutcome(account::Keep{}));
    EXPECT_EQ(ctl_reply_json(answer->reply),
              std::string(R"({"ok":true,"data":{"duplicate_subscription":false,"outcome":")") +
                  outcome + R"(","permanent":true}})");
  }
  // A wrong word, a missing outcome, or a change of case each make preview_answer return nothing.
  for (const char* body : {R"({"outcome":"linked"})", R"({})", R"({"outcome":"LINK"})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(preview_answer(body), std::nullopt);
  }

  // Traced against the reply below: the 63-digit candidate is dropped and the 64-digit one kept.
  // "Mac" becomes "other", the line break leaves the nickname, and pays_for_premium defaults to
  // false. account_id_last4 is renamed, while the eight-character current last four is dropped.
  const Json body{
      {"outcome", "linked_elsewhere"},
      {"permanent", false},
      {"account_id_last4", "12ab"},
      {"current_account_id_last4", "too long"},
      {"seats_used", 3},
      {"seats_max", 3},
      {"seat_required", true},
      {"seat_candidates", Json::array({Json{{"ref", std::string(63, 'c')}, {"platform", "ios"}},
                                       Json{{"ref", kRef},
                                            {"platform", "Mac"},
                                            {"nickname", "Kitchen\nMac"},
                                            {"active_this_month", true}}})}};
  auto answer = preview_answer(json::dump_line(body));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->reply.data,
            data_of(R"({"outcome":"linked_elsewhere","permanent":false,)"
                    R"("duplicate_subscription":false,"account_last4":"12ab","seats_used":3,)"
                    R"("seats_max":3,"seat_required":true,"seat_candidates":[{"ref":")" +
                    kRef +
                    R"(","platform":"other","nickname":"KitchenMac","active_this_month":true,)"
                    R"("pays_for_premium":false}]})"));
}

// A commit counts only when linked is true; false or absent gives nothing. The outcome carries the
// permanent flag, a five-character last four is dropped, and a released device is shown by
// platform and nickname only, without its ref.
TEST(LinkAnswers, CommitNeedsLinkedAndShowsTheReleasedDevice) {
  testing::LogCapture logs;
  EXPECT_EQ(commit_answer(R"({"linked":false,"permanent":true})"), std::nullopt);
  EXPECT_EQ(commit_answer(R"({})"), std::nullopt);

  auto plain = commit_answer(R"({"linked":true,"account_id_last4":"12345"})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->outcome, AccountOutcome(account::Linked{true}));
  EXPECT_EQ(plain->reply.data,
            data_of(R"({"linked":true,"already_linked":false,"permanent":true})"));

  auto released = commit_answer(
      R"({"linked":true,"already_linked":true,"permanent":false,"account_id_last4":"ab",)"
      R"("released_device":{"platform":"Windows","nickname":"den\u0007pc","ref":"x"}})");
  ASSERT_TRUE(released);
  EXPECT_EQ(released->outcome, AccountOutcome(account::Linked{false}));
  EXPECT_EQ(released->reply.data,
            data_of(R"({"linked":true,"already_linked":true,"permanent":false,)"
                    R"("account_last4":"ab","released_device":{"platform":"other",)"
                    R"("nickname":"denpc"}})"));
  auto unnamed = commit_answer(R"({"linked":true,"released_device":{}})");
  ASSERT_TRUE(unnamed);
  // An empty released_device still shows up, with platform "other" and a null nickname.
  EXPECT_EQ(unnamed->reply.data["released_device"],
            data_of(R"({"platform":"other","nickname":null})"));
  // The plain and unnamed commits both default to permanent=true, giving two lines; the released
  // one logs permanent=false once. The refused bodies log nothing.
  EXPECT_EQ(logs.count(" INFO zq::agent::link: linked through the control socket permanent=true"),
            2u);
  EXPECT_EQ(logs.count(" INFO zq::agent::link: linked through the control socket permanent=false"),
            1u);
}

TEST(LinkAnswers, SignOutNeedsSignedOut) {
  // Only signed_out true counts. keeps_premium defaults to false, and a one-character last four is
  // kept.
  EXPECT_EQ(signout_answer(R"({"signed_out":false})"), std::nullopt);
  auto answer = signout_answer(R"({"signed_out":true,"account_id_last4":"9"})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->outcome, AccountOutcome(account::SignedOut{}));
  EXPECT_EQ(answer->reply.data,
            data_of(R"({"signed_out":true,"keeps_premium":false,"account_last4":"9"})"));

  // account_call hands only an accepted body to the reader, and an unusable one is bad_reply.
  const tl::expected<SignedReply, std::string> ok = SignedReply{R"({"signed_out":false})", 200, {}};
  // A 200 whose body signout_answer refuses becomes bad_reply(); it is not passed on as a success.
  EXPECT_EQ(account_call(ok, kSignoutPath, signout_answer), bad_reply());
  const tl::expected<SignedReply, std::string> refused =
      SignedReply{R"({"error":"seat_limit"})", 403, {}};
  // A refusal goes through cp_request's error mapping, and the account state is left as it was
  // (Keep).
  EXPECT_EQ(account_call(refused, kSignoutPath, signout_answer),
            (AccountAnswer{Reply::failure("cp.seat_limit"), account::Keep{}}));
}

// The case list shows the flags in MeChanges as follows. The first is set when the account becomes
// linked, the second when linked facts are wiped, and the third whenever State is written.
TEST(MeAnswer, ChangesTheLoopsFacts) {
  constexpr int64_t kNow = 1'800'000'000;
  struct Case {
    const char* name;
    std::optional<Me> me;
    bool remote_allowed;
    State state_before;
    AccountFacts facts_before;
    State state_after;
    AccountFacts facts_after;
    MeChanges changes;
  };
  State confirmed;
  confirmed.confirmed_tier = "pro";
  // confirmed is one hour old; stale, below, is exactly six hours (21,600 s) old. That edge
  // already counts as stale and is confirmed anew at kNow.
  confirmed.confirmed_at = kNow - 3600;
  State reconfirmed = confirmed;
  reconfirmed.confirmed_at = kNow;
  State stale = confirmed;
  stale.confirmed_at = kNow - 21'600;
  AccountFacts linked;
  linked.linked = true;
  linked.account_last4 = "12ab";
  linked.tier_word = "pro";
  linked.max_hops = 2;
  AccountFacts pro;
  pro.tier_word = "pro";
  AccountFacts pro_hops = pro;
  pro_hops.max_hops = 2;

  Me tier_pro;
  tier_pro.tier = "pro";
  Me hops300 = tier_pro;
  // 300 clears max_hops back to its default, while 3 is stored as given.
  hops300.max_hops = 300;
  Me hops3 = tier_pro;
  hops3.max_hops = 3;
  Me phone = tier_pro;
  phone.desired_location = "de-fra";
  phone.desired_at = kNow - 10;
  Me linking;
  // "abcde" is five characters, so account_last4 stays unset in now_linked, while removable,
  // blocked and carrier are copied.
  linking.account = MeAccount{true, "abcde", true};
  linking.blocked = "abuse";
  linking.carrier = MeCarrier{"off"};

  AccountFacts pro_phone = pro;
  pro_phone.desired_location = "de-fra";
  pro_phone.desired_at = kNow - 10;
  State seen = confirmed;
  seen.desired_seen_at = kNow - 10;
  AccountFacts with_code;
  with_code.pair_code = "ABCD-2345";
  with_code.pair_expires_at = kNow + 60;
  AccountFacts now_linked;
  now_linked.linked = true;
  now_linked.account_removable = true;
  now_linked.blocked = "abuse";
  now_linked.carrier_state = "off";
  // Linking closes the pair code but keeps its expiry time.
  now_linked.pair_expires_at = kNow + 60;
  AccountFacts expired_code = with_code;
  // An expiry equal to now already counts as expired, so the code is reset.
  expired_code.pair_expires_at = kNow;
  AccountFacts expired_closed = expired_code;
  expired_closed.pair_code.reset();

  const std::vector<Case> cases = {
      {"a tier confirmed again within six hours keeps its time",
       tier_pro,
       false,
       confirmed,
       pro,
       confirmed,
       pro,
       {}},
      {"after six hours it is confirmed anew",
       tier_pro,
       false,
       stale,
       pro,
       reconfirmed,
       pro,
       {false, false, true}},
      {"an empty tier keeps the confirmed one", Me{}, false, confirmed, pro, confirmed, pro, {}},
      {"max_hops 300 sets no hop limit", hops300, false, confirmed, pro_hops, confirmed, pro, {}},
      {"max_hops 3",
       hops3,
       false,
       confirmed,
       pro,
       confirmed,
       [&] {
         AccountFacts f = pro;
         f.max_hops = 3;
         return f;
       }(),
       {}},
      {"a phone choice is taken while allowed",
       phone,
       true,
       confirmed,
       pro,
       confirmed,
       pro_phone,
       {}},
      {"otherwise only its stamp is seen",
       phone,
       false,
       confirmed,
       pro_phone,
       seen,
       pro,
       {false, false, true}},
      {"an absent stamp is seen as 0",
       tier_pro,
       false,
       seen,
       pro,
       confirmed,
       pro,
       {false, false, true}},
      {"linking: last four filtered, code closed, blocked and carrier taken",
       linking,
       false,
       State{},
       with_code,
       State{},
       now_linked,
       {true, false, false}},
      {"an expired code is closed",
       Me{},
       false,
       State{},
       expired_code,
       State{},
       expired_closed,
       {}},
      {"signed out elsewhere wipes the memory",
       Me{},
       false,
       confirmed,
       linked,
       confirmed,
       pro,
       {false, true, false}},
      {"a body that does not read: defaults, but the hop limit and the memory stay",
       std::nullopt,
       false,
       confirmed,
       linked,
       confirmed,
       [&] {
         AccountFacts f = pro;
         f.max_hops = 2;
         return f;
       }(),
       {}},
  };
  // Each case starts from copies, so apply_me's edits to state and facts never leak into the next
  // case; only the three State fields below are compared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State state = c.state_before;
    AccountFacts facts = c.facts_before;
    EXPECT_EQ(apply_me(c.me, kNow, c.remote_allowed, state, facts), c.changes);
    EXPECT_EQ(state.confirmed_tier, c.state_after.confirmed_tier);
    EXPECT_EQ(state.confirmed_at, c.state_after.confirmed_at);
    EXPECT_EQ(state.desired_seen_at, c.state_after.desired_seen_at);
    EXPECT_EQ(facts, c.facts_after);
  }
}

TEST(MeBody, AcknowledgesAPhoneCommandOnlyWhenThereIsOne) {
  // With no report the body is the empty object, and applied_code is written only when a code is
  // given.
  EXPECT_EQ(me_body(std::nullopt), "{}");
  EXPECT_EQ(me_body(MeReport{1'800'000'000, std::nullopt}), R"({"applied_at":1800000000})");
  EXPECT_EQ(me_body(MeReport{1'800'000'000, "not_live"}),
            R"({"applied_at":1800000000,"applied_code":"not_live"})");
}

// Only status 200 is applied; 201, though 2xx, leaves facts and state untouched and reports no
// changes.
TEST(MeAnswer, OnlyA200Counts) {
  State state;
  AccountFacts facts;
  facts.linked = true;
  facts.max_hops = 2;
  const AccountFacts before = facts;
  EXPECT_EQ(apply_me_reply(SignedReply{R"({"tier":"pro"})", 201, {}}, 1, false, state, facts),
            MeChanges{});
  EXPECT_EQ(facts, before);
  EXPECT_EQ(state.confirmed_tier, std::nullopt);

  // A 200 whose body does not read leaves the hop limit and does not wipe the memory.
  EXPECT_EQ(apply_me_reply(SignedReply{"<html>", 200, {}}, 1, false, state, facts), MeChanges{});
  // The unreadable 200 is read like a missing Me: facts fall back to their defaults, so linked
  // goes false, but max_hops keeps 2 and no wipe flag is raised.
  EXPECT_FALSE(facts.linked);
  EXPECT_EQ(facts.max_hops, 2);
}

}  // namespace
}  // namespace zq::agent
