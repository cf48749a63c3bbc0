// state.json: the all-or-nothing reader, the one pretty form, the six-hour rule and the tier
// in force.
#include "agent/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "agent/files_util.h"
#include "agent/state_util.h"
#include "base/encoding.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zq::agent {
namespace {

using test::put;
using test::slurp;

using json::Json;
using service::Presented;
using service::Tier;
using test::same_state;
using test::sample_state;
using test::sample_voucher;

// Reads a golden file from the agent folder under the ZQ_FIXTURES directory, so the render test
// can compare bytes exactly.
std::string fixture(const std::string& name) {
  return slurp(std::string(ZQ_FIXTURES) + "/agent/" + name);
}

// One stored voucher's text with `edit` applied to its JSON form.
std::string voucher_text(const std::function<void(Json&)>& edit) {
  // Starts from sample voucher 7 marked never presented and serializes it after one edit, so each
  // bad case differs from a known-good voucher in exactly one member.
  Json v = voucher_to_json(sample_voucher(7, Presented::never()));
  edit(v);
  return v.dump();
}

// A document whose other members are all set, so that a partial read would show.
std::string document_with(const std::string& voucher) {
  // The voucher text is spliced in raw rather than built as Json, so fragments that no Json value
  // can hold, such as a repeated key, still reach the parser.
  return R"({"confirmed_tier":"pro","confirmed_at":5,"location":"fra","vouchers":[)" + voucher +
         R"(],"session_expires":9,"desired_seen_at":3})";
}

// Every case must load as State{} and log nothing, so a damaged file never yields a partial state.
TEST(StateLoad, AnythingUnreadableIsTheDefaultState) {
  // The unedited voucher serves two purposes: it is the base of the repeated-key case and the
  // final check that the same document loads when nothing is wrong.
  const std::string good = voucher_text([](Json&) {});
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
  };
  const Case cases[] = {
      {"missing file", std::nullopt},
      {"empty object", "{}"},
      {"invalid UTF-8", "{\"location\":\"caf\xe9\"}"},
      {"an open bracket", "["},
      {"a list", "[]"},
      {"empty file", ""},
      {"bad base64 nonce", document_with(voucher_text([](Json& v) { v["nonce"] = "AAAA*AAA"; }))},
      {"non-canonical base64",
       document_with(voucher_text([](Json& v) { v["nonce"] = "AAAAAAAAAAAAAAAAAAAAAB=="; }))},
      {"31-byte sk_pub", document_with(voucher_text([](Json& v) {
         // Thirty-one bytes is valid base64 of the wrong size, so this case tests the length check
         // rather than the decoder.
         v["sk_pub"] = base64_encode(std::vector<uint8_t>(31, 1));
       }))},
      {"tier Pro", document_with(voucher_text([](Json& v) { v["tier"] = "Pro"; }))},
      {"missing sig", document_with(voucher_text([](Json& v) { v.erase("sig"); }))},
      {"minted_at a float", document_with(voucher_text([](Json& v) { v["minted_at"] = 1.5; }))},
      {"budget negative", document_with(voucher_text([](Json& v) { v["budget_bytes"] = -1; }))},
      {"unknown mark", document_with(voucher_text([](Json& v) { v["presented"] = "Sometimes"; }))},
      {"mark with two keys", document_with(voucher_text([](Json& v) {
         // The accepted object form of a mark has exactly one key, as the round-trip forms below
         // show, so a second key must fail.
         v["presented"] = Json{{"At", "fra"}, {"SiblingAt", "nyc"}};
       }))},
      {"top-level key twice", R"({"confirmed_tier":"pro","confirmed_at":1,"confirmed_at":2})"},
      {"voucher key twice", document_with("{\"tier\":\"pro\"," + good.substr(1))},
      {"vouchers not a list", R"({"confirmed_tier":"pro","vouchers":{}})"},
      {"confirmed_at above int64",
       R"({"confirmed_tier":"pro","confirmed_at":9223372036854775808})"},
  };
  // Each case gets a fresh directory and a fresh log capture, so no file or log line carries over
  // from an earlier case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    if (c.text) put(dir.file("state.json"), *c.text);
    zq::testing::LogCapture logs;
    // Comparing against the default State catches a reader that fills some members before it
    // fails.
    EXPECT_TRUE(same_state(load_state(dir.path()), State{}));
    EXPECT_EQ(logs.text(), "");  // a damaged file is not worth a line
  }
  // The good voucher in the same document reads, so each case above failed on its own fault.
  test_support::TempDir dir;
  // The same document with the good voucher must load fully. This shows each earlier case failed
  // on its own edit and not on the surrounding document.
  put(dir.file("state.json"), document_with(good));
  const State s = load_state(dir.path());
  EXPECT_EQ(s.confirmed_tier, "pro");
  ASSERT_EQ(s.vouchers.size(), 1u);
  EXPECT_TRUE(test::same_voucher(s.vouchers[0], sample_voucher(7, Presented::never())));
}

TEST(StateLoad, BadBytesNameBase64OrLength) {
  // Three characters is not a multiple of four, so decoding fails and the error text must name
  // base64.
  auto bad_b64 = parse_state(document_with(voucher_text([](Json& v) { v["sig"] = "QQ="; })));
  ASSERT_FALSE(bad_b64.has_value());
  EXPECT_NE(bad_b64.error().find("base64"), std::string::npos) << bad_b64.error();
  auto bad_len = parse_state(document_with(
      voucher_text([](Json& v) { v["sk_priv"] = base64_encode(std::vector<uint8_t>(33, 1)); })));
  ASSERT_FALSE(bad_len.has_value());
  EXPECT_NE(bad_len.error().find("length"), std::string::npos) << bad_len.error();
}

// A missing tag and budget, a null mark and an unknown member must all parse, taking defaults, and
// the next write must normalize them.
TEST(StateLoad, OptionalVoucherMembersTakeTheirDefaultsAndAreWrittenBack) {
  const std::string text = document_with(voucher_text([](Json& v) {
    v.erase("tag");
    v.erase("budget_bytes");
    v["presented"] = nullptr;
    v["unknown"] = Json{{"ignored", true}};
  }));
  auto s = parse_state(text);
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_EQ(s->vouchers.size(), 1u);
  const service::Voucher& v = s->vouchers[0];
  // The default TicketTag is what the writer later encodes as the all-A string checked below.
  EXPECT_EQ(v.tag, service::TicketTag{});
  EXPECT_EQ(v.budget_bytes, 0u);
  EXPECT_FALSE(v.presented.has_value());

  // Rendering then reparsing shows what actually goes to disk, not just what is held in memory.
  auto back = json::parse(render_state(*s));
  ASSERT_TRUE(back.has_value());
  const Json& written = (*back)["vouchers"][0];
  EXPECT_EQ(written["tag"], "AAAAAAAAAAAAAAAAAAAAAA==");
  EXPECT_EQ(written["budget_bytes"], 0);
  // An absent mark is omitted rather than written as null, and unknown members are dropped on
  // write instead of being carried through.
  EXPECT_FALSE(written.contains("presented"));
  EXPECT_FALSE(written.contains("unknown"));
}

TEST(StateLoad, PresentationMarksRoundTrip) {
  const std::optional<Presented> marks[] = {std::nullopt, Presented::never(), Presented::at("fra"),
                                            Presented::sibling_at("nyc")};
  // Indexed in step with marks, where nullptr means the member must be absent from the rendered
  // voucher.
  const char* const forms[] = {nullptr, R"("Never")", R"({"At":"fra"})", R"({"SiblingAt":"nyc"})"};
  for (size_t i = 0; i < std::size(marks); ++i) {
    State s;
    s.vouchers.push_back(sample_voucher(1, marks[i]));
    auto doc = json::parse(render_state(s));
    ASSERT_TRUE(doc.has_value());
    const Json& v = (*doc)["vouchers"][0];
    if (forms[i] == nullptr) {
      EXPECT_FALSE(v.contains("presented"));
    } else {
      EXPECT_EQ(json::dump_line(v["presented"]), forms[i]);
    }
    // Parsing the rendered text must give back an equal State for every mark kind, including none.
    auto back = parse_state(render_state(s));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_TRUE(same_state(*back, s)) << i;
  }
}

TEST(StateWrite, MatchesTheGoldenFilesByteForByte) {
  // Both the sample state and the default state must render to their golden files exactly. The
  // golden sample must also parse back equal.
  EXPECT_EQ(render_state(sample_state()), fixture("state.json"));
  EXPECT_EQ(render_state(State{}), fixture("state_default.json"));
  auto back = parse_state(fixture("state.json"));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_TRUE(same_state(*back, sample_state()));
}

// The state as an independent reader sees it: Python's json module, byte strings as hex.
std::string python_view(const std::string& path) {
  // Decodes the five byte members with validate=True, so any non-standard base64 raises. It then
  // prints sorted, compact JSON with non-ASCII kept as text, matching dump_sorted_line.
  const std::string script = R"PY(
import base64, json, sys
d = json.load(open(sys.argv[1], encoding="utf-8"))
for v in d["vouchers"]:
    for k in ("nonce", "sig", "sk_priv", "sk_pub", "tag"):
        v[k] = base64.b64decode(v[k], validate=True).hex()
print(json.dumps(d, sort_keys=True, separators=(",", ":"), ensure_ascii=False))
)PY";
  // The script is wrapped in single quotes for the shell, so it must not contain any itself; it
  // uses only double quotes.
  const std::string cmd = "/usr/bin/python3 -c '" + script + "' '" + path + "'";
  std::string out = test::command_output(cmd);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The same view built from the State itself.
std::string expected_view(const State& s) {
  Json d = Json::object();
  // An absent tier or location becomes null here, mirroring how the writer must store it for
  // Python to read it as None.
  d["confirmed_tier"] = s.confirmed_tier ? Json(*s.confirmed_tier) : Json(nullptr);
  d["confirmed_at"] = s.confirmed_at;
  d["location"] = s.location ? Json(*s.location) : Json(nullptr);
  Json list = Json::array();
  for (const service::Voucher& v : s.vouchers) {
    Json o = Json::object();
    o["epoch_id"] = v.epoch_id;
    o["nonce"] = hex_encode(v.nonce);
    o["sig"] = hex_encode(v.sig.span());
    o["sk_priv"] = hex_encode(v.sk_priv.span());
    o["sk_pub"] = hex_encode(v.sk_pub);
    o["tier"] = service::tier_name(v.tier);
    o["minted_at"] = v.minted_at;
    o["ttl_secs"] = v.ttl_secs;
    o["tag"] = hex_encode(v.tag);
    o["budget_bytes"] = v.budget_bytes;
    // A mark is added only when set, matching the writer's omission of an absent mark.
    if (v.presented) {
      switch (v.presented->kind) {
        case Presented::Kind::Never:
          o["presented"] = "Never";
          break;
        case Presented::Kind::At:
          o["presented"] = Json{{"At", v.presented->key}};
          break;
        case Presented::Kind::SiblingAt:
          o["presented"] = Json{{"SiblingAt", v.presented->key}};
          break;
      }
    }
    list.push_back(o);
  }
  d["vouchers"] = list;
  d["session_expires"] = s.session_expires;
  d["desired_seen_at"] = s.desired_seen_at;
  return json::dump_sorted_line(d);
}

TEST(StateWrite, AnIndependentReaderSeesTheStateWritten) {
  State s = sample_state();
  // Exercises string escaping and integer range: a UTF-8 umlaut and a quote, a negative minted_at,
  // and the largest uint64 budget.
  s.location = "z\xc3\xbcrich \"east\"";  // non-ASCII and a quote
  s.vouchers[0].minted_at = -5;
  s.vouchers[1].budget_bytes = UINT64_MAX;
  test_support::TempDir dir;
  ASSERT_TRUE(state_to_json(s, dir.path()).has_value());
  EXPECT_EQ(python_view(dir.file("state.json")), expected_view(s));
}

// An unchanged inode and nanosecond mtime together show the file was neither replaced nor
// rewritten in place.
struct FileStamp {
  ino_t ino;
  timespec mtime;
};
FileStamp stamp(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return {st.st_ino, st.st_mtim};
}
bool same_stamp(const FileStamp& a, const FileStamp& b) {
  return a.ino == b.ino && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

TEST(StateWrite, ATierConfirmedAgainWithinSixHoursKeepsTheFile) {
  constexpr int64_t t = 1'800'000'000;
  struct Case {
    const char* name;
    std::optional<std::string> tier;
    int64_t at;
    bool rewritten;
    int64_t stored;
  };
  // 21'600 seconds is six hours. A confirmation exactly six hours later rewrites, one second less
  // keeps the file, and any earlier time rewrites at once.
  const Case cases[] = {
      {"same second", "pro", t, false, t},
      {"just under six hours", "pro", t + 21'599, false, t},
      {"six hours", "pro", t + 21'600, true, t + 21'600},
      {"clock stepped back", "pro", t - 1, true, t - 1},
      {"tier changed", "premium", t + 10, true, t + 10},
      {"tier gone", std::nullopt, t + 10, true, t + 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    State s;
    s.confirmed_tier = "pro";
    s.confirmed_at = t;
    // The first write creates the file, so it reports true.
    ASSERT_EQ(state_to_json(s, dir.path()), true);
    const FileStamp before = stamp(dir.file("state.json"));
    s.confirmed_tier = c.tier;
    s.confirmed_at = c.at;
    auto wrote = state_to_json(s, dir.path());
    ASSERT_TRUE(wrote.has_value()) << wrote.error();
    EXPECT_EQ(*wrote, c.rewritten);
    EXPECT_EQ(same_stamp(before, stamp(dir.file("state.json"))), !c.rewritten);
    // When the file is kept, the stored confirmed_at stays at the first time t, not the newer one.
    EXPECT_EQ(load_state(dir.path()).confirmed_at, c.stored);
  }
  // Both tiers absent count as equal.
  test_support::TempDir dir;
  State s;
  s.confirmed_at = t;
  ASSERT_TRUE(state_to_json(s, dir.path()).has_value());
  s.confirmed_at = t + 60;
  // With no tier on either side, a confirmation 60 seconds later counts as the same tier and does
  // not rewrite.
  EXPECT_EQ(state_to_json(s, dir.path()), false);
}

TEST(StateWrite, PersistRefusesALinkAtTheTemporaryAndLogsTheFailure) {
  test_support::TempDir dir;
  put(dir.file("victim"), "keep me");
  // Plants a link at the temporary name that the writer uses beside state.json.
  ASSERT_EQ(::symlink(dir.file("victim").c_str(), dir.file(".state.json.tmp").c_str()), 0);
  zq::testing::LogCapture logs;
  // persist_state returns nothing, so its failure is seen only in the log and on disk.
  persist_state(sample_state(), dir.path());
  EXPECT_EQ(slurp(dir.file("victim")), "keep me");
  EXPECT_FALSE(std::filesystem::exists(dir.file("state.json")));
  // Exactly one warning must be logged for the single failed write.
  EXPECT_EQ(logs.count("WARN zq::agent::state: could not persist state error="), 1u) << logs.text();
}

TEST(StateTier, FreshWithinAWeekEitherWayInclusive) {
  constexpr int64_t now = 1'800'000'000;
  struct Case {
    std::optional<std::string> tier;
    int64_t confirmed_at;
    Tier want;
  };
  // 604'800 seconds is seven days. Both bounds are inclusive, one second past either gives Free,
  // and only the exact lowercase tier names count.
  const Case cases[] = {
      {"pro", now, Tier::Pro},
      {"pro", now - 604'800, Tier::Pro},
      {"premium", now + 604'800, Tier::Premium},
      {"pro", now - 604'801, Tier::Free},
      {"pro", now + 604'801, Tier::Free},
      {"Pro", now, Tier::Free},
      {"", now, Tier::Free},
      {std::nullopt, now, Tier::Free},
      {"premium", INT64_MIN, Tier::Free},  // no overflow in the distance
      {"premium", INT64_MAX, Tier::Free},
  };
  for (const Case& c : cases) {
    State s;
    s.confirmed_tier = c.tier;
    s.confirmed_at = c.confirmed_at;
    EXPECT_EQ(fresh_within_week(s, now), c.want);
  }
}

}  // namespace
}  // namespace zq::agent
