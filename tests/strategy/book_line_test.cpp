/*
 * Tests the book line, a semicolon-separated text starting with e2 (or a lone e1 verdict) that
 * carries a dated verdict, place tags, slot, period and defer times, and place samples. The table
 * cases check parsing by rendering the result again: a broken whole line renders empty, while some
 * bad pieces are only dropped. The other tests cover how the helpers read and update a parsed
 * line: its newest day, staleness, sample insertion, budget windows and verdict classes. A seeded
 * generator checks that rendering a parsed line is a fixed point.
 */
#include "strategy/book_line.h"

#include <gtest/gtest.h>

#include <random>

namespace zq::strategy {
namespace {

// Times on the line are seconds and stamps are days. For example, u:864000 is day 864000 / 86400 =
// 10.
constexpr uint32_t kDay = 86400;

struct ParseCase {
  const char* name;
  std::string in;
  std::string out;  // book_line_text of the parsed line
};

class ParseBookLine : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseBookLine, ReadsAndWrites) {
  EXPECT_EQ(book_line_text(parse_book_line(GetParam().in)), GetParam().out);
}

// "verdict_max" and "verdict_overflow" show the limit for days is 4294967295. More than four tags
// breaks the whole line, while a seventh sample, class 10 or a bad sample only drops the q piece.
// Two q pieces keep the first non-empty one. Sample names that repeat keep the first. The input
// limit is 4096 bytes: "exactly_4096" is 8 + 4088 and accepted, while "oversized" is 15 + 4090 and
// refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseBookLine,
    ::testing::Values(
        ParseCase{"full", "e2;c:b@20000#3;l:cdn@20001,x@1;u:5;p:6;f:7;q:ams/4/1@20001,fra/0/0/x@9",
                  "e2;c:b@20000#3;l:cdn@20001,x@1;u:5;p:6;f:7;q:ams/4/1@20001,fra/0/0/x@9"},
        ParseCase{"fields_reordered", "e2;q:a/1/2@3;f:7;u:5;c:g@4", "e2;c:g@4;u:5;f:7;q:a/1/2@3"},
        ParseCase{"empty_pieces_skipped", "e2;;c:h@4;;", "e2;c:h@4"},
        ParseCase{"unknown_pieces_ignored", "e2;z:1;c:g@1;x;qq", "e2;c:g@1"},
        ParseCase{"empty", "", ""}, ParseCase{"bare_e2", "e2", ""},
        ParseCase{"e2_nothing", "e2;", ""}, ParseCase{"other_prefix", "e3;c:g@1", ""},
        ParseCase{"two_c", "e2;c:g@1;c:g@2", ""}, ParseCase{"two_l", "e2;l:a@1;l:b@2", ""},
        ParseCase{"two_u", "e2;u:1;u:1", ""}, ParseCase{"two_p", "e2;p:1;p:1", ""},
        ParseCase{"two_f", "e2;f:1;f:1", ""}, ParseCase{"bad_verdict_letter", "e2;c:x@1;u:5", ""},
        ParseCase{"verdict_b_without_second", "e2;c:b@1;u:5", ""},
        ParseCase{"verdict_g_with_second", "e2;c:g@1#2;u:5", ""},
        ParseCase{"verdict_overflow", "e2;c:g@4294967296;u:5", ""},
        ParseCase{"verdict_max", "e2;c:g@4294967295", "e2;c:g@4294967295"},
        ParseCase{"verdict_sign", "e2;c:g@+1;u:5", ""},
        ParseCase{"bad_window", "e2;u:-1;c:g@1", ""},
        ParseCase{"tag_without_day", "e2;l:a;c:g@1", ""},
        ParseCase{"tag_empty_name", "e2;l:@1;c:g@1", ""},
        ParseCase{"four_tags", "e2;l:a@1,b@2,c@3,d@4", "e2;l:a@1,b@2,c@3,d@4"},
        ParseCase{"five_tags", "e2;l:a@1,b@2,c@3,d@4,e@5;c:g@1", ""},
        ParseCase{"empty_tag_items_skipped", "e2;l:,a@1,,", "e2;l:a@1"},
        ParseCase{"six_samples", "e2;q:a/1/0@1,b/1/0@1,c/1/0@1,d/1/0@1,e/1/0@1,f/1/0@1",
                  "e2;q:a/1/0@1,b/1/0@1,c/1/0@1,d/1/0@1,e/1/0@1,f/1/0@1"},
        ParseCase{"seven_samples",
                  "e2;c:g@2;q:a/1/0@1,b/1/0@1,c/1/0@1,d/1/0@1,e/1/0@1,f/1/0@1,g/1/0@1", "e2;c:g@2"},
        ParseCase{"class_ten", "e2;c:g@2;q:a/1/10@1", "e2;c:g@2"},
        ParseCase{"class_nine", "e2;q:a/1/9@1", "e2;q:a/1/9@1"},
        ParseCase{"fourth_piece_not_x", "e2;u:3;q:a/1/1/y@1", "e2;u:3"},
        ParseCase{"fifth_piece", "e2;u:3;q:a/1/1/x/x@1", "e2;u:3"},
        ParseCase{"sample_empty_name", "e2;u:3;q:/1/1@1", "e2;u:3"},
        ParseCase{"sample_no_day", "e2;u:3;q:a/1/1", "e2;u:3"},
        ParseCase{"sample_duplicate_name_skipped", "e2;q:a/1/1@1,a/2/2@2,b/3/3@3",
                  "e2;q:a/1/1@1,b/3/3@3"},
        ParseCase{"two_q_first_read", "e2;q:a/1/1@1;q:b/2/2@2", "e2;q:a/1/1@1"},
        ParseCase{"two_q_first_empty", "e2;q:;q:b/2/2@2", "e2;q:b/2/2@2"},
        ParseCase{"two_q_first_only_commas", "e2;q:,,;q:b/2/2@2", "e2;q:b/2/2@2"},
        ParseCase{"e1_g", "e1;c:g@5", "e2;c:g@5"}, ParseCase{"e1_b", "e1;c:b@5#7", "e2;c:b@5#7"},
        ParseCase{"e1_with_field", "e1;c:g@5;u:1", ""},
        ParseCase{"e1_without_verdict", "e1;u:1", ""}, ParseCase{"e1_bad_verdict", "e1;c:b@5", ""},
        ParseCase{"lone_failed_sample", "e2;q:ams/0/0/x@20000", "e2;q:ams/0/0/x@20000"},
        ParseCase{"leading_zeros_normalised", "e2;c:g@007", "e2;c:g@7"},
        ParseCase{"oversized", "e2;c:g@1;l:a@1;" + std::string(4090, ';'), ""},
        ParseCase{"exactly_4096", "e2;c:g@1" + std::string(4096 - 8, ';'), "e2;c:g@1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BookLine, WritesALoneFailedSampleAsTheMarkForm) {
  BookLine line;
  // A place mark is a failed sample with both numbers 0, written as q:ams/0/0/x@day.
  put_place_mark(line, "ams", 20000);
  EXPECT_EQ(book_line_text(line), "e2;q:ams/0/0/x@20000");
}

TEST(BookLine, NewestDayTakesEveryDatedField) {
  EXPECT_EQ(newest_day(empty_book_line()), 0u);
  // The newest day is taken over verdict, tag and sample days, and over u and f converted from
  // seconds: 864000 gives 10 and 8640000 gives 100. In c:b@50#1 only 50 is a day.
  EXPECT_EQ(newest_day(parse_book_line("e2;c:g@5;l:a@9;q:x/1/1@7")), 9u);
  EXPECT_EQ(newest_day(parse_book_line("e2;c:g@5;u:864000")), 10u);
  EXPECT_EQ(newest_day(parse_book_line("e2;c:g@5;f:8640000")), 100u);
  EXPECT_EQ(newest_day(parse_book_line("e2;c:b@50#1;q:x/1/1@7")), 50u);
}

struct StaleCase {
  const char* name;
  std::string line;
  uint64_t now;
  bool stale;
};

class Stale : public ::testing::TestWithParam<StaleCase> {};

TEST_P(Stale, Judges) {
  EXPECT_EQ(is_stale(parse_book_line(GetParam().line), GetParam().now), GetParam().stale);
}

// A verdict 30 days old is fresh and one 31 days old is stale. A slot or defer time still ahead
// keeps the line fresh: 11318401 is past 131 × 86400 = 11318400. An empty line counts from day 0.
// A day near the u32 maximum does not overflow into staleness.
INSTANTIATE_TEST_SUITE_P(
    Cases, Stale,
    ::testing::Values(
        StaleCase{"thirty_days", "e2;c:g@100", uint64_t{130} * kDay + 5, false},
        StaleCase{"thirty_one_days", "e2;c:g@100", uint64_t{131} * kDay, true},
        StaleCase{"window_ahead", "e2;c:g@100;u:11318401", uint64_t{131} * kDay, false},
        StaleCase{"window_passed", "e2;c:g@100;u:8640000", uint64_t{131} * kDay, true},
        StaleCase{"defer_ahead", "e2;c:g@1;f:4000000000", 3999999999, false},
        StaleCase{"empty_today_30", "", uint64_t{30} * kDay, false},
        StaleCase{"empty_today_31", "", uint64_t{31} * kDay, true},
        StaleCase{"day_near_max_saturates", "e2;c:g@4294967290", UINT64_MAX, false},
        StaleCase{"now_beyond_u32_days", "e2;c:g@5", UINT64_MAX, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BookLine, PutPlaceSampleReplacesPrependsAndKeepsSix) {
  BookLine line = parse_book_line("e2;q:a/1/0@1,b/1/0@1,c/1/0@1,d/1/0@1,e/1/0@1,f/1/0@1");
  // Putting an existing name moves it to the front with its new values. Putting a new one prepends
  // it and drops the last, so six samples remain (f goes).
  put_place_sample(line, PlaceSample{"c", 9, 2, false, 3});
  EXPECT_EQ(book_line_text(line), "e2;q:c/9/2@3,a/1/0@1,b/1/0@1,d/1/0@1,e/1/0@1,f/1/0@1");
  put_place_sample(line, PlaceSample{"g", 4, 1, false, 4});
  EXPECT_EQ(book_line_text(line), "e2;q:g/4/1@4,c/9/2@3,a/1/0@1,b/1/0@1,d/1/0@1,e/1/0@1");
}

TEST(BookLine, PutPlaceSampleRefusesNamesThatBreakTheText) {
  // Names that are empty, hold a separator (; / @ ,), or contain control characters, including DEL
  // and the C1 range written as UTF-8, leave the line unchanged.
  for (std::string name :
       {"", "a;b", "a/b", "a@b", "a,b", "a\nb", "a\tb", "a\x7f", "a\xc2\x85", "a\xc2\x9f"}) {
    BookLine line = parse_book_line("e2;c:g@1;q:x/1/1@1");
    put_place_sample(line, PlaceSample{name, 1, 1, false, 2});
    EXPECT_EQ(book_line_text(line), "e2;c:g@1;q:x/1/1@1") << name;
  }
  BookLine line;
  // U+00A0, written as UTF-8, is accepted since it is no control character.
  put_place_sample(line, PlaceSample{"z\xc2\xa0", 1, 1, false, 2});  // U+00A0 is no control
  EXPECT_EQ(line.samples.size(), 1u);
}

TEST(BookLine, BudgetWindowSetsSlotAndPeriodThenOnlySlot) {
  BookLine line;
  const uint64_t t = 1'700'000'000;
  // The first call sets both ends: slot t + 3600 and period t + 86400, which is 24 slots.
  budget_window(line, t, 3600);
  EXPECT_EQ(line.slot_end, t + 3600);
  EXPECT_EQ(line.period_end, t + 86400);
  // The period is still ahead, so only the slot end moves.
  budget_window(line, t + 100, 3600);
  EXPECT_EQ(line.slot_end, t + 3700);
  EXPECT_EQ(line.period_end, t + 86400);
  // A short slot gives a period of 24 slots.
  BookLine short_slot;
  budget_window(short_slot, t, 60);
  // 24 slots of 60 gives a period of 1440.
  EXPECT_EQ(short_slot.period_end, t + 1440);
  // After the slot and the period have passed, a new period starts.
  budget_window(line, t + 90000, 3600);
  EXPECT_EQ(line.period_end, t + 90000 + 86400);
}

TEST(BookLine, ArmBudgetSaturatesAndSetsOnlyWhatIsAbsent) {
  BookLine line;
  // 4294967000 plus each span would pass the u32 maximum, so every end is clamped to 4294967295.
  arm_budget(line, 4294967000u, true, true);
  EXPECT_EQ(line.defer_until, 4294967295u);
  EXPECT_EQ(line.slot_end, 4294967295u);
  EXPECT_EQ(line.period_end, 4294967295u);
  BookLine armed = parse_book_line("e2;u:10;f:20");
  // Fields already present are left as they are.
  arm_budget(armed, 1000, true, true);
  EXPECT_EQ(book_line_text(armed), "e2;u:10;f:20");
  BookLine none;
  arm_budget(none, 1000, false, false);
  // With both flags false, nothing is set.
  EXPECT_EQ(none, empty_book_line());
}

struct WindowCase {
  const char* name;
  std::string line;
  uint64_t now;
  uint32_t left;
  bool ended;
  bool open;
};

class Window : public ::testing::TestWithParam<WindowCase> {};

TEST_P(Window, LeftAndOpen) {
  BookLine line = parse_book_line(GetParam().line);
  WindowLeft w = budget_window_left(line, GetParam().now);
  EXPECT_EQ(w.left, GetParam().left);
  EXPECT_EQ(w.ended, GetParam().ended);
  EXPECT_EQ(budget_open(line, GetParam().now), GetParam().open);
}

// left is the seconds until the window ends. A g verdict on day 1 ends at 2 × 86400 = 172800, so
// at 86800 there are 86000 left. An h verdict uses the later u end: 200000 − 172800 = 27200. A
// period still ahead keeps the budget open even after the slot has ended. A b verdict uses only
// the slot.
INSTANTIATE_TEST_SUITE_P(
    Cases, Window,
    ::testing::Values(
        WindowCase{"no_window", "", 5, 0, true, false},
        WindowCase{"slot_ahead", "e2;u:100", 40, 60, false, true},
        WindowCase{"slot_reached", "e2;u:100", 100, 0, true, false},
        WindowCase{"period_keeps_open", "e2;u:100;p:200", 150, 0, true, true},
        WindowCase{"period_reached", "e2;u:100;p:200", 200, 0, true, false},
        WindowCase{"g_day_end", "e2;c:g@1", 86400 + 400, 86000, false, true},
        WindowCase{"h_day_end_later_slot", "e2;c:h@1;u:200000", 172800, 27200, false, true},
        WindowCase{"h_day_passed", "e2;c:h@1", 172800, 0, true, false},
        WindowCase{"b_uses_slot_only", "e2;c:b@5#1", 0, 0, true, false},
        WindowCase{"g_day_saturates", "e2;c:g@4294967295", 4294967294u, 1, false, true},
        WindowCase{"now_beyond_u32", "e2;u:4294967295", UINT64_MAX, 0, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BookLine, VerdictClass) {
  struct Row {
    VerdictKind kind;
    uint32_t day, today;
    uint8_t want;
  };
  // G gives 2 and H gives 3 only on today's day. B gives 1 when its day is 1 to 7 days ahead (11
  // to 17 for today 10) and 0 on today or 8 days ahead. A B day equal to the u32 maximum gives 0.
  for (const Row& r : std::initializer_list<Row>{{VerdictKind::G, 10, 10, 2},
                                                 {VerdictKind::G, 9, 10, 0},
                                                 {VerdictKind::H, 10, 10, 3},
                                                 {VerdictKind::H, 11, 10, 0},
                                                 {VerdictKind::B, 10, 10, 0},
                                                 {VerdictKind::B, 11, 10, 1},
                                                 {VerdictKind::B, 17, 10, 1},
                                                 {VerdictKind::B, 18, 10, 0},
                                                 {VerdictKind::B, 4294967294u, 4294967290u, 1},
                                                 {VerdictKind::B, 4294967295u, 4294967290u, 0},
                                                 {VerdictKind::None, 10, 10, 0}}) {
    EXPECT_EQ(verdict_class(r.kind, r.day, r.today), r.want)
        << static_cast<int>(r.kind) << " " << r.day << " " << r.today;
  }
}

// Lines built from the grammar's own pieces, with damage mixed in.
std::string random_line(std::mt19937_64& rng) {
  // Real pieces mixed with "zz" and an empty piece, which the parser must skip or ignore.
  static const char* pieces[] = {"c:g@", "c:h@", "c:b@", "l:", "u:", "p:", "f:", "q:", "zz", ""};
  // A third of the numbers are full 64-bit values, to reach the overflow paths. The rest stay
  // under 30000.
  auto num = [&] { return std::to_string(rng() % 3 == 0 ? rng() : rng() % 30000); };
  auto name = [&] {
    // Includes names with / and @, an empty name, and a non-ASCII one, which parsing must handle
    // without breaking the text.
    static const char* names[] = {"ams", "fra", "a", "x/y", "b@c", "", "lon", "é"};
    return std::string(names[rng() % 8]);
  };
  // Nine in ten lines start with e2. The rest start with e1 or an unknown prefix.
  std::string s = rng() % 10 ? "e2" : (rng() % 2 ? "e1" : "zz");
  int n = static_cast<int>(rng() % 7);
  for (int i = 0; i < n; ++i) {
    std::string p = pieces[rng() % 10];
    s += ';';
    s += p;
    if (p == "c:b@")
      s += num() + "#" + num();
    else if (p.starts_with("c:") || p == "u:" || p == "p:" || p == "f:")
      s += num();
    else if (p == "l:" || p == "q:") {
      int items = static_cast<int>(rng() % 8);
      for (int k = 0; k < items; ++k) {
        if (k) s += ',';
        s += name();
        if (p == "q:") {
          // Classes run from 0 to 10, so 10 is the invalid case. A third of samples get a /x or /y
          // tail.
          s += "/" + num() + "/" + std::to_string(rng() % 11);
          if (rng() % 3 == 0) s += rng() % 4 ? "/x" : "/y";
        }
        s += "@" + num();
      }
    }
  }
  return s;
}

TEST(BookLine, RenderingIsAFixedPointOverGeneratedLines) {
  // A fixed seed keeps the 5000 lines the same on every run.
  std::mt19937_64 rng(20261212);
  int non_empty = 0;
  for (int i = 0; i < 5000; ++i) {
    std::string in = random_line(rng);
    std::string once = book_line_text(parse_book_line(in));
    BookLine again = parse_book_line(once);
    // Parsing the rendered text and rendering it again must give the same text and an equal parsed
    // line.
    ASSERT_EQ(book_line_text(again), once) << in;
    ASSERT_EQ(again, parse_book_line(once));
    if (!once.empty()) ++non_empty;
  }
  EXPECT_GT(non_empty, 500);  // the generator reaches real lines, not only garbage
}

}  // namespace
}  // namespace zq::strategy
