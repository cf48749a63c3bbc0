/*
 * Tests the agent's catalog handling. They cover how a tier and a location id are judged against
 * catalog rows, how a parsed catalog replaces the status record's rows, how the evidence policy's
 * road words set a process-wide flag, how the catalog and signature pair is written to disk, and
 * how the engine's fetch reply is checked and then accepted. Tables of cases drive most tests. The
 * driver fixture answers every Fetch input with a canned reply, and inputs_of reads back what
 * reached the engine. The road-evidence flag is global, so its tests first drive it to the
 * opposite value.
 */
#include "agent/catalog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/files_util.h"
#include "engine_host/driver_test_util.h"
#include "support/catalog_signing_key.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zq::agent {
namespace {

using engine::event::FetchReply;

// One row of the catalog_has_location table: the rows searched, the caller's tier word, the id
// asked for, and the verdict expected.
struct HasLocationCase {
  const char* name;
  std::vector<CatalogRow> rows;
  std::string tier;
  std::string id;
  LocationCheck want;
};

// Sample rows in field order id, city, country, minimum tier, live flag; kFreeDown is the only one
// out of service.
const CatalogRow kProLive{"ams", "Amsterdam", "NL", "pro", true};
const CatalogRow kPremiumLive{"tyo", "Tokyo", "JP", "premium", true};
const CatalogRow kFreeLive{"fra", "Frankfurt", "DE", "free", true};
const CatalogRow kFreeDown{"par", "Paris", "FR", "free", false};

// The table pins the order of checks. "smart" passes before any row is read. Otherwise the first
// row whose id matches byte for byte decides. An offline row is NotLive before its tier is
// compared. Tier words match only exactly, and an unknown word like "gold" passes a free row but
// not a pro row.
TEST(CatalogHasLocation, Table) {
  const std::vector<HasLocationCase> cases = {
      {"smart on no rows", {}, "free", "smart", LocationCheck::Ok},
      {"smart whatever the tier", {kPremiumLive}, "", "smart", LocationCheck::Ok},
      {"premium on a pro row", {kProLive}, "premium", "ams", LocationCheck::Ok},
      {"pro on a pro row", {kProLive}, "pro", "ams", LocationCheck::Ok},
      {"free on a pro row", {kProLive}, "free", "ams", LocationCheck::NeedsHigherPlan},
      {"pro on a premium row", {kPremiumLive}, "pro", "tyo", LocationCheck::NeedsHigherPlan},
      {"unknown word on a pro row", {kProLive}, "gold", "ams", LocationCheck::NeedsHigherPlan},
      {"unknown word on a free row", {kFreeLive}, "gold", "fra", LocationCheck::Ok},
      {"tier words are exact", {kProLive}, "Pro", "ams", LocationCheck::NeedsHigherPlan},
      {"absent id", {kProLive}, "premium", "lon", LocationCheck::UnknownLocation},
      {"ids are exact", {kFreeLive}, "free", "FRA", LocationCheck::UnknownLocation},
      {"empty id", {kFreeLive}, "free", "", LocationCheck::UnknownLocation},
      {"no rows", {}, "premium", "fra", LocationCheck::UnknownLocation},
      {"offline row", {kFreeDown}, "premium", "par", LocationCheck::NotLive},
      // The first row with the id decides, even when a later one would pass.
      {"first row decides",
       {{"fra", "Frankfurt", "DE", "free", false}, kFreeLive},
       "free",
       "fra",
       LocationCheck::NotLive},
      {"offline before the tier",
       {{"x", "", "", "premium", false}},
       "free",
       "x",
       LocationCheck::NotLive},
  };
  // Each case's name goes into the failure message so a failing row can be found in the table.
  for (const auto& c : cases)
    EXPECT_EQ(catalog_has_location(c.rows, c.tier, c.id), c.want) << c.name;
}

// publish_catalog_rows drops every earlier row, even ones the catalog also lists, and writes one
// row per location in document order. A location counts as live only when its status is exactly
// "live".
TEST(PublishCatalogRows, RowsInCatalogOrderReplaceTheOldOnes) {
  const char* doc = R"({"generated_at":1800000000,"expires_at":1900000000,"locations":[
    {"id":"fra","city":"Frankfurt","country":"DE","min_tier":"free","status":"live"},
    {"id":"tyo","city":"Tokyo","country":"JP","min_tier":"premium","status":"Live"},
    {"id":"ams","city":"Amsterdam","country":"NL","min_tier":"pro","status":"maintenance"}]})";
  auto catalog = service::parse_catalog(doc);
  ASSERT_TRUE(catalog.has_value()) << catalog.error().what;
  StatusRecord record;
  // "old" is absent from the catalog and the other rows come in a different order, so the
  // comparison shows a full replacement rather than a merge.
  record.facts.rows = {{"old", "Old", "XX", "free", true}, kFreeLive, kProLive, kPremiumLive};
  publish_catalog_rows(record, *catalog);
  const std::vector<CatalogRow> want = {
      {"fra", "Frankfurt", "DE", "free", true},
      // Only the exact word "live" is in service.
      {"tyo", "Tokyo", "JP", "premium", false},
      {"ams", "Amsterdam", "NL", "pro", false},
  };
  EXPECT_EQ(record.facts.rows, want);
}

// ---- the road-evidence flag ----

std::optional<service::EvidencePolicy> policy_with(std::vector<std::string> roads) {
  // Only the road list varies between cases; every other policy member gets the same fixed value.
  return service::EvidencePolicy{std::move(roads), {}, "off", false, false};
}

// The flag turns on only when the policy names an accepted word spelled exactly. "udp", "meet",
// "carrier", "peer" and "tcp" count. No policy, an empty list, only the engine's own road names, a
// capital letter or a trailing space all leave it off.
TEST(EvidenceListsRoads, ExactWordsOfThePolicysRoads) {
  struct Case {
    const char* name;
    std::optional<service::EvidencePolicy> policy;
    bool want;
  };
  const Case cases[] = {
      {"only Udp, capital U", policy_with({"Udp"}), false},
      {"no policy", std::nullopt, false},
      {"meet", policy_with({"meet"}), true},
      {"an empty list", policy_with({}), false},
      {"the engine's own roads only", policy_with({"cdn", "direct", "front", "relay", "cdn_relay"}),
       false},
      {"carrier among others", policy_with({"cdn", "carrier"}), true},
      {"udp", policy_with({"udp"}), true},
      {"peer last", policy_with({"front", "peer"}), true},
      {"a word with a space", policy_with({"tcp "}), false},
  };
  for (const Case& c : cases) {
    service::Catalog catalog;
    catalog.evidence_policy = c.policy;
    // The flag is set both ways: from the opposite value each time.
    service::Catalog opposite;
    // "front" leaves the flag off and "tcp" turns it on, so this policy always gives the value
    // opposite to the case's expectation.
    opposite.evidence_policy = policy_with({c.want ? "front" : "tcp"});
    evidence_lists_roads(opposite);
    // Checking the opposite value first proves that the next call wrote the flag, rather than a
    // stale value from an earlier case passing by chance.
    ASSERT_EQ(road_evidence_listed(), !c.want) << c.name;
    evidence_lists_roads(catalog);
    EXPECT_EQ(road_evidence_listed(), c.want) << c.name;
  }
}

// Words in another case that come in through parse_catalog leave the flag off, just as they do
// when set by hand.
TEST(EvidenceListsRoads, AParsedPolicyDropsAWordOfAnotherCase) {
  auto catalog = service::parse_catalog(
      R"({"generated_at":1800000000,"expires_at":1900000000,"evidence_policy":)"
      R"({"v":1,"roads":["Udp","TCP"],"slices":"off","v2":false,"hint":false,"lane_s":[]}})");
  ASSERT_TRUE(catalog) << catalog.error().what;
  ASSERT_TRUE(catalog->evidence_policy);
  evidence_lists_roads(*catalog);
  EXPECT_FALSE(road_evidence_listed());
}

// ---- files ----

using test::stat_of;

// replace_file_if_changed compares the bytes first. Equal bytes succeed without touching the file:
// same inode, same timestamp, and no temporary is needed.
TEST(ReplaceFileIfChanged, TheSameBytesWriteNothing) {
  test_support::TempDir dir;
  const std::string path = dir.file("access_catalog.json");
  test::put(path, "{\"generated_at\":1}");
  // Back-dating both times makes any rewrite visible in the modification time checked below.
  const timespec old_times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
  const struct stat before = stat_of(path);
  // A temporary could not even be made: a directory sits at its name.
  std::filesystem::create_directory(path + ".tmp");

  // This succeeds although path + ".tmp" is a directory, which shows that equal content never
  // reaches the temporary.
  auto same = replace_file_if_changed(path, "{\"generated_at\":1}");
  ASSERT_TRUE(same) << same.error();
  const struct stat after = stat_of(path);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, 1'600'000'000);
  EXPECT_EQ(after.st_mtim.tv_nsec, 0);
  EXPECT_EQ(test::names_in(dir.path()),
            (std::vector<std::string>{"access_catalog.json", "access_catalog.json.tmp"}));

  // Other bytes need the temporary, so the directory in its way fails the write and the file
  // stays as it was.
  auto blocked = replace_file_if_changed(path, "{\"generated_at\":2}");
  ASSERT_FALSE(blocked);
  // The error names the temporary's path, so a failed write points at its cause.
  EXPECT_NE(blocked.error().find("access_catalog.json.tmp"), std::string::npos) << blocked.error();
  EXPECT_EQ(test::slurp(path), "{\"generated_at\":1}");
}

// Different bytes go through path + ".tmp" and a rename over the path. The result is a new inode
// with mode 0644 whatever the umask, and no temporary is left over.
TEST(ReplaceFileIfChanged, OtherBytesReplaceTheFileThroughARename) {
  test_support::TempDir dir;
  const std::string path = dir.file("access_catalog.sig");
  const std::string victim = dir.file("elsewhere");
  test::put(victim, "keep me");
  std::filesystem::create_symlink(victim, path);

  // A link at the path is replaced, never followed, even when its target holds the same bytes.
  ASSERT_TRUE(replace_file_if_changed(path, "keep me"));
  EXPECT_TRUE(S_ISREG(stat_of(path).st_mode));
  EXPECT_EQ(test::slurp(victim), "keep me");
  // The first write's inode, kept to prove that the second write made a new file instead of
  // rewriting this one.
  const ino_t first = stat_of(path).st_ino;

  // With umask 077 a plainly created file would be 0600, so the 0644 check below shows that the
  // mode is set apart from the umask.
  const mode_t old_mask = ::umask(077);
  auto replaced = replace_file_if_changed(path, "{\"sig\":\"x\"}");
  ::umask(old_mask);
  ASSERT_TRUE(replaced) << replaced.error();
  const struct stat st = stat_of(path);
  EXPECT_NE(st.st_ino, first);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(test::slurp(path), "{\"sig\":\"x\"}");
  EXPECT_EQ(test::slurp(victim), "keep me");
  // Only the new file and the link's old target remain, so the temporary was renamed away.
  EXPECT_EQ(test::names_in(dir.path()),
            (std::vector<std::string>{"access_catalog.sig", "elsewhere"}));
}

// keep_catalog_pair writes access_catalog.json and then access_catalog.sig in the given directory.
// If the catalog write fails, the signature is not touched and exactly one warning is logged.
TEST(KeepCatalogPair, BothFilesOrAWarning) {
  test_support::TempDir dir;
  keep_catalog_pair(dir.path(), "catalog text", "signature text");
  EXPECT_EQ(test::slurp(dir.file("access_catalog.json")), "catalog text");
  EXPECT_EQ(test::slurp(dir.file("access_catalog.sig")), "signature text");

  // The catalog cannot be written: the signature is not written either, and the pair on disk
  // stays the last one kept.
  std::filesystem::create_directory(dir.file("access_catalog.json.tmp"));
  testing::LogCapture logs;
  keep_catalog_pair(dir.path(), "new catalog", "new signature");
  EXPECT_EQ(test::slurp(dir.file("access_catalog.json")), "catalog text");
  EXPECT_EQ(test::slurp(dir.file("access_catalog.sig")), "signature text");
  EXPECT_EQ(logs.count("could not keep the catalog pair for the next start"), 1u) << logs.text();
}

// ---- the fetch's outcomes ----

std::string catalog_doc(int64_t generated_at, std::string_view locations = R"([
    {"id":"fra","city":"Frankfurt","country":"DE","min_tier":"free","status":"live"},
    {"id":"nyc","city":"New York","country":"US","min_tier":"pro","status":"live"}])") {
  // The default list has two live locations, which the later size-2 and locations=2 checks rely
  // on. expires_at stays fixed while generated_at varies.
  return R"({"generated_at":)" + std::to_string(generated_at) +
         R"(,"expires_at":1900000000,"locations":)" + std::string(locations) + "}";
}

// A successful reply with id 7. The driver fixture overwrites the id with the id of the Fetch it
// answers.
FetchReply reply_of(std::string doc, std::string sig) {
  return FetchReply{7, engine::FetchResult{std::move(doc), std::move(sig)}};
}

class CatalogReply : public ::testing::Test {
 protected:
  // The clock given to check_catalog_reply; it equals the generated_at of the `good` document.
  static constexpr int64_t kNow = 1'800'000'000;
  zq::test::CatalogSigningKey key1_, key2_, stranger_;
  // key1_ and key2_ are declared before keys_, so their SPKI strings exist when the array is
  // built. stranger_ is left out, so its signatures must fail.
  std::string_view keys_[2] = {key1_.spki, key2_.spki};
  service::TrustedKeys trusted() const { return keys_; }
};

// check_catalog_reply has three outcomes. It fails with a message, succeeds with nothing to
// accept, or succeeds with a FetchedCatalog. Engine failures read "catalog: <code>", and bad
// signatures or bad content read "catalog rejected: <code>". An empty document, kFetchNotNewer, a
// catalog below kCatalogFloor or one older than the last accepted are dropped quietly. The
// last-accepted guard lapses once that value is more than 86400 s past now: with kNow
// 1'800'000'000, a last accepted of 1'800'086'401 lets the older catalog in, while 1'800'086'400
// does not.
TEST_F(CatalogReply, OutcomesOfTheEnginesAnswer) {
  const std::string good = catalog_doc(1'800'000'000);
  // The floor is inclusive: a catalog on the floor is accepted, and one second below it is ignored
  // without an error.
  const std::string floor = catalog_doc(service::kCatalogFloor);
  const std::string below_floor = catalog_doc(service::kCatalogFloor - 1);
  const std::string older = catalog_doc(1'799'000'000);
  const std::string no_locations = catalog_doc(1'800'000'000, "[]");
  struct Case {
    const char* name;
    FetchReply reply;
    std::optional<int64_t> last_accepted;
    // Accepted: its generated_at; none acceptable: nullopt with empty error; else the error.
    std::optional<int64_t> accepted;
    std::string error;
  };
  const Case cases[] = {
      {"signed with key 1", reply_of(good, key1_.sig_doc(good)), std::nullopt, 1'800'000'000, ""},
      {"signed with key 2", reply_of(good, key2_.sig_doc(good)), std::nullopt, 1'800'000'000, ""},
      {"the engine failed", FetchReply{7, tl::unexpected(service::ReasonCode::CpUnreachable)},
       std::nullopt, std::nullopt, "catalog: cp.unreachable"},
      // The engine checks the signature too: its refusal is the document's, not the road's.
      {"the engine refused the signature",
       FetchReply{7, tl::unexpected(service::ReasonCode::CpCatalogUnsigned)}, std::nullopt,
       std::nullopt, "catalog rejected: cp.catalog_unsigned"},
      {"no document", reply_of("", ""), std::nullopt, std::nullopt, ""},
      // The engine's own fetch finds a document too old or older than the held version.
      {"the engine found nothing newer", FetchReply{7, tl::unexpected(engine::kFetchNotNewer)},
       std::nullopt, std::nullopt, ""},
      {"an untrusted key", reply_of(good, stranger_.sig_doc(good)), std::nullopt, std::nullopt,
       "catalog rejected: cp.catalog_unsigned"},
      {"a signature of other bytes", reply_of(good, key1_.sig_doc(good + " ")), std::nullopt,
       std::nullopt, "catalog rejected: cp.catalog_unsigned"},
      {"no signature document", reply_of(good, "{}"), std::nullopt, std::nullopt,
       "catalog rejected: cp.catalog_unsigned"},
      {"signed but not a catalog", reply_of("[1]", key1_.sig_doc("[1]")), std::nullopt,
       std::nullopt, "catalog rejected: cp.bad_request"},
      {"no locations", reply_of(no_locations, key1_.sig_doc(no_locations)), std::nullopt,
       std::nullopt, "catalog rejected: cp.bad_request"},
      {"one second below the floor", reply_of(below_floor, key1_.sig_doc(below_floor)),
       std::nullopt, std::nullopt, ""},
      {"on the floor", reply_of(floor, key1_.sig_doc(floor)), std::nullopt, service::kCatalogFloor,
       ""},
      {"older than the last accepted", reply_of(older, key1_.sig_doc(older)), 1'800'000'000,
       std::nullopt, ""},
      {"as old as the last accepted", reply_of(good, key1_.sig_doc(good)), 1'800'000'000,
       1'800'000'000, ""},
      {"older, but the last accepted is more than a day ahead",
       reply_of(older, key1_.sig_doc(older)), kNow + 86'401, 1'799'000'000, ""},
      {"older, the last accepted a day ahead", reply_of(older, key1_.sig_doc(older)), kNow + 86'400,
       std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CatalogFetch got = check_catalog_reply(c.reply, c.last_accepted, kNow, trusted());
    // A non-empty expected error means the call must fail with exactly that text.
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    // An ignored reply is success with no value, and it must not be confused with an accepted one.
    ASSERT_EQ(got->has_value(), c.accepted.has_value());
    if (!c.accepted) continue;
    EXPECT_EQ((*got)->catalog.generated_at, *c.accepted);
    // The pair is kept exactly as fetched.
    EXPECT_EQ((*got)->text, c.reply.outcome->document);
    EXPECT_EQ((*got)->signature, c.reply.outcome->signature);
    // Both locations of the default document were parsed.
    EXPECT_EQ((*got)->catalog.locations.size(), 2u);
  }
}

// ---- through a driver ----

class CatalogThroughDriver : public engine_host::testing::DriverFixture {
 protected:
  void SetUp() override {
    // start() runs before the hook is set, and the hook answers Fetch inputs only; every other
    // input, such as Catalog, gets no reply from it.
    start();
    // The engine's fetch job is played here: every Fetch is answered at once.
    set_hook([this](engine_host::DriverOutput& e, const engine::EngineInput& in) {
      if (const auto* f = std::get_if<engine::input::Fetch>(&in)) {
        // The canned answer is copied and given the fetch's own id, so the reply matches the
        // request it answers.
        FetchReply reply = answer;
        reply.id = f->id;
        e.actions.emplace_back(engine::EngineEvent{reply});
      }
    });
  }

  template <class T>
  std::vector<T> inputs_of() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<T> out;
    for (const auto& in : inputs)
      if (const auto* x = std::get_if<T>(&in)) out.push_back(*x);
    return out;
  }

  zq::test::CatalogSigningKey key_;
  std::string_view keys_[1] = {key_.spki};
  // Each test sets this before calling fetch_catalog.
  FetchReply answer;
};

// fetch_catalog sends one Fetch carrying the last accepted time as held_version, with kind 0 and
// no deadline. accept_catalog writes the pair to disk, hands the same bytes to the engine with an
// empty market, publishes two status rows, logs the location count and applies the evidence
// policy. Here generated_at 1'800'000'100 is newer than the held 1'800'000'000, so the fetch is
// accepted.
TEST_F(CatalogThroughDriver, AFetchCarriesTheLastAcceptedAndIsAcceptedInOrder) {
  const std::string doc = catalog_doc(1'800'000'100);
  answer = reply_of(doc, key_.sig_doc(doc));
  const CatalogFetch got = fetch_catalog(*handle, int64_t{1'800'000'000}, 1'800'000'200, keys_);
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(got->has_value());
  const auto fetches = inputs_of<engine::input::Fetch>();
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].held_version, 1'800'000'000u);
  EXPECT_EQ(fetches[0].kind, 0);
  EXPECT_FALSE(fetches[0].deadline);

  test_support::TempDir dir;
  StatusRecord status;
  // The flag is forced off first, so the true checked at the end can only come from
  // accept_catalog.
  evidence_lists_roads((*got)->catalog);  // no policy: off
  FetchedCatalog fetched = **got;
  // The policy is set on the already-parsed catalog, so the flag turning on shows that
  // accept_catalog applies the catalog it is given, and that "transit" is an accepted road word.
  fetched.catalog.evidence_policy = policy_with({"transit"});
  testing::LogCapture logs;
  accept_catalog(dir.path(), driver(), status, fetched);
  EXPECT_EQ(test::slurp(dir.file("access_catalog.json")), doc);
  EXPECT_EQ(test::slurp(dir.file("access_catalog.sig")), key_.sig_doc(doc));
  const auto handed = inputs_of<engine::input::Catalog>();
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].catalog, doc);
  EXPECT_EQ(handed[0].signature, key_.sig_doc(doc));
  EXPECT_EQ(handed[0].market, "");
  EXPECT_EQ(status.facts.rows.size(), 2u);
  EXPECT_EQ(logs.count("catalog verified locations=2"), 1u) << logs.text();
  EXPECT_TRUE(road_evidence_listed());
}

// A signature from a new key outside keys_ is refused before anything reaches the engine as a
// Catalog input. With no last accepted time, the Fetch carries no held version.
TEST_F(CatalogThroughDriver, ARefusedPairIsNeverHandedToTheEngine) {
  const std::string doc = catalog_doc(1'800'000'000);
  answer = reply_of(doc, zq::test::CatalogSigningKey().sig_doc(doc));
  const CatalogFetch got = fetch_catalog(*handle, std::nullopt, 1'800'000'000, keys_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "catalog rejected: cp.catalog_unsigned");
  EXPECT_FALSE(inputs_of<engine::input::Fetch>()[0].held_version);
  EXPECT_TRUE(inputs_of<engine::input::Catalog>().empty());
}

}  // namespace
}  // namespace zq::agent
