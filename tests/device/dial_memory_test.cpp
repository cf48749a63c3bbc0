/*
 * Checks the text form and the update rules of the dial memory. parse_dial_memory reads a text
 * against a given today, and write_dial_memory gives back the normalized text. The record_* and
 * add_bad_entry helpers change the good, bad, strike and home-only state, which port_barred and
 * memory_home_only then answer from. Every table row is parsed and written on the same day D, so
 * day clamping and expiry are judged against D. The direct tests build memories by call and check
 * the contents of each slot.
 */
#include "device/rotation/dial_memory.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace zq::device {
namespace {

// A day number far from both ends of uint32_t, so offsets of a few weeks either way stay in range
// and never saturate.
constexpr uint32_t D = 20'000;  // "today" in every case

// Gives day D plus an offset as decimal text, computed in int64_t so negative offsets work; for
// example d(-2) is "19998".
std::string d(int64_t offset) { return std::to_string(static_cast<int64_t>(D) + offset); }

// Text read on day D, and what the writer gives back for it on the same day.
struct ReadCase {
  const char* name;
  std::string text;
  // The expected write_dial_memory text on day D; kEmpty wherever the whole input is rejected.
  std::string written;
};

class DialMemoryRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(DialMemoryRead, NormalizesOnTheSameDay) {
  const ReadCase& c = GetParam();
  // A malformed piece rejects the whole text rather than only that item: such rows expect kEmpty
  // even when their good item is valid.
  const DialMemory m = parse_dial_memory(c.text, D);
  EXPECT_EQ(write_dial_memory(m, D), c.written) << c.text;
  // A text from the writer reads back to a memory that writes the same text and reads back to
  // itself (a stale good item may be held by the first read, but is never written).
  const DialMemory back = parse_dial_memory(c.written, D);
  EXPECT_EQ(write_dial_memory(back, D), c.written);
  EXPECT_EQ(parse_dial_memory(write_dial_memory(back, D), D), back);
}

// The written form of an empty memory: the version, then four pieces in fixed order, with ho as 0
// when home-only is not in force.
const std::string kEmpty = "v2;good:;bad:;ho:0;mtu:";

// The rows show the read rules. Good items last 30 days (d(-31) is dropped), and mtu items last 7
// days and must be 1280 to 1416, or only that item is dropped. Bad items drop once their day has
// passed and are capped at D + 7. Ho is capped at D + 3 and becomes 0 once past. Good and mtu
// items dated after D become D. A v1 text has no mtu piece and is written back as v2.
INSTANTIATE_TEST_SUITE_P(
    Table, DialMemoryRead,
    ::testing::Values(
        ReadCase{"Empty", "", kEmpty}, ReadCase{"Spaces", " \t\r\n ", kEmpty},
        ReadCase{"V2AllEmpty", "v2;good:;bad:;ho:0;mtu:", kEmpty},
        ReadCase{"V1AllEmpty", "v1;good:;bad:;ho:0", kEmpty},
        ReadCase{"NotAVersion", "v3;good:;bad:;ho:0;mtu:", kEmpty},
        ReadCase{"V2WithoutMtu", "v2;good:443@" + d(0) + ";bad:;ho:0", kEmpty},
        ReadCase{"V1WithMtu", "v1;good:443@" + d(0) + ";bad:;ho:0;mtu:", kEmpty},
        ReadCase{"EmptyHo", "v2;good:443@" + d(0) + ";bad:;ho:;mtu:", kEmpty},
        ReadCase{"NothingAfterAt", "v2;good:443@;bad:;ho:0;mtu:", kEmpty},
        ReadCase{"TrailingSemicolon", "v2;good:443@" + d(0) + ";bad:;ho:0;mtu:;", kEmpty},
        ReadCase{"ItemWithoutAt", "v2;good:443;bad:;ho:0;mtu:", kEmpty},
        ReadCase{"MinusSign", "v2;good:443@-1;bad:;ho:0;mtu:", kEmpty},
        ReadCase{"PortTooWide", "v2;good:65536@" + d(0) + ";bad:;ho:0;mtu:", kEmpty},
        ReadCase{"DayTooWide", "v2;good:443@4294967296;bad:;ho:0;mtu:", kEmpty},
        ReadCase{"EmptyListItem", "v2;good:443@" + d(0) + "+;bad:;ho:0;mtu:", kEmpty},
        ReadCase{"WrongPieceOrder", "v2;bad:;good:;ho:0;mtu:", kEmpty},
        ReadCase{"SpaceInsideNumber", "v2;good:443 @" + d(0) + ";bad:;ho:0;mtu:", kEmpty},
        ReadCase{"Mtu1279Dropped", "v2;good:443@" + d(0) + ";bad:;ho:0;mtu:1279@" + d(0),
                 "v2;good:443@" + d(0) + ";bad:;ho:0;mtu:"},
        ReadCase{"Mtu1417Dropped", "v2;good:443@" + d(0) + ";bad:;ho:0;mtu:1417@" + d(0),
                 "v2;good:443@" + d(0) + ";bad:;ho:0;mtu:"},
        ReadCase{"Mtu1280Kept", "v2;good:;bad:;ho:0;mtu:1280@" + d(-2),
                 "v2;good:;bad:;ho:0;mtu:1280@" + d(-2)},
        ReadCase{"Mtu1416Kept", "v2;good:;bad:;ho:0;mtu:1416@" + d(-7),
                 "v2;good:;bad:;ho:0;mtu:1416@" + d(-7)},
        ReadCase{"MtuStaleDropped", "v2;good:;bad:;ho:0;mtu:1400@" + d(-8), kEmpty},
        ReadCase{"MtuFutureToday", "v2;good:;bad:;ho:0;mtu:1400@" + d(5),
                 "v2;good:;bad:;ho:0;mtu:1400@" + d(0)},
        ReadCase{"TwoGoodKeptInOrder", "v2;good:443@" + d(0) + "+80@" + d(-10) + ";bad:;ho:0;mtu:",
                 "v2;good:443@" + d(0) + "+80@" + d(-10) + ";bad:;ho:0;mtu:"},
        ReadCase{"GoodInFutureIsToday", "v2;good:443@" + d(40) + ";bad:;ho:0;mtu:",
                 "v2;good:443@" + d(0) + ";bad:;ho:0;mtu:"},
        ReadCase{"GoodStaleLeftOut", "v2;good:443@" + d(-31) + ";bad:;ho:0;mtu:", kEmpty},
        ReadCase{"BadFarAheadIsAWeek", "v2;good:;bad:8080@" + d(30) + ";ho:0;mtu:",
                 "v2;good:;bad:8080@" + d(7) + ";ho:0;mtu:"},
        ReadCase{"BadYesterdayDropped", "v2;good:;bad:8080@" + d(-1) + ";ho:0;mtu:", kEmpty},
        ReadCase{"BadTodayKept", "v2;good:;bad:8080@" + d(0) + "+9090@" + d(1) + ";ho:0;mtu:",
                 "v2;good:;bad:8080@" + d(0) + "+9090@" + d(1) + ";ho:0;mtu:"},
        ReadCase{"HoCappedAtThreeDays",
                 "v2;good:;bad:;ho:" + d(10) + ";mtu:", "v2;good:;bad:;ho:" + d(3) + ";mtu:"},
        ReadCase{"HoYesterdayIsNone", "v2;good:;bad:;ho:" + d(-1) + ";mtu:", kEmpty},
        ReadCase{"LeadingPlusAccepted", "v2;good:;bad:;ho:+" + d(1) + ";mtu:+1400@+" + d(0),
                 "v2;good:;bad:;ho:" + d(1) + ";mtu:1400@" + d(0)},
        ReadCase{"V1Read", " v1;good:443@" + d(0) + ";bad:8080@" + d(1) + ";ho:0 ",
                 "v2;good:443@" + d(0) + ";bad:8080@" + d(1) + ";ho:0;mtu:"},
        ReadCase{"Example", "v2;good:443@" + d(0) + ";bad:8080@" + d(1) + ";ho:0;mtu:1400@" + d(-2),
                 "v2;good:443@" + d(0) + ";bad:8080@" + d(1) + ";ho:0;mtu:1400@" + d(-2)},
        // A good port listed later in the text loses its bad entry only when applied before it;
        // the bad list is read after the good one, so both survive.
        ReadCase{"GoodAndBadSamePort", "v2;good:443@" + d(0) + ";bad:443@" + d(1) + ";ho:0;mtu:",
                 "v2;good:443@" + d(0) + ";bad:443@" + d(1) + ";ho:0;mtu:"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DialMemory, ExpiredEverythingWritesFourEmptyListsAndHoZero) {
  const DialMemory m = parse_dial_memory(
      "v2;good:443@" + d(0) + ";bad:8080@" + d(7) + ";ho:" + d(3) + ";mtu:1400@" + d(0), D);
  // At D + 40 every item is past its limit: good 443 from D is over 30 days old, bad 8080 ended at
  // D + 7, ho at D + 3, and mtu from D is over 7 days old.
  EXPECT_EQ(write_dial_memory(m, D + 40), kEmpty);
}

TEST(DialMemory, DaysSaturate) {
  // UINT32_MAX - 2 plus 7 would wrap; add_days stops at UINT32_MAX instead.
  EXPECT_EQ(add_days(UINT32_MAX - 2, 7), UINT32_MAX);
  EXPECT_EQ(dial_day(-1), 0u);
  // dial_day takes seconds and counts 86 400 s days; a negative time gives day 0, and a time past
  // the last day gives UINT32_MAX.
  EXPECT_EQ(dial_day(int64_t{86'400} * UINT32_MAX + 86'400 * 5), UINT32_MAX);
  // A bad port on the last representable day stays barred and written.
  DialMemory m;
  // A first failure bars until today + 1, which saturates here, so the port must still count as
  // barred on UINT32_MAX itself.
  record_bad_port(m, 9000, 51820, UINT32_MAX);
  EXPECT_TRUE(port_barred(m, 9000, UINT32_MAX));
  EXPECT_EQ(parse_dial_memory(write_dial_memory(m, UINT32_MAX), UINT32_MAX).bad, m.bad);
}

TEST(DialMemory, SecondFailureOfABarredPortBarsItForAWeek) {
  DialMemory m;
  record_good_port(m, 9000, D, D);
  record_bad_port(m, 9000, 51820, D);
  // A first failure bars the port until tomorrow, D + 1.
  EXPECT_EQ(m.bad[0], (DialEntry{true, 9000, D + 1}));
  EXPECT_FALSE(m.good[0].present) << "a failed port is no longer good";
  // A failure while the port is still barred lengthens the bar to a week in the same slot instead
  // of adding a second entry.
  record_bad_port(m, 9000, 51820, D);
  EXPECT_EQ(m.bad[0], (DialEntry{true, 9000, D + 7}));
  EXPECT_FALSE(m.bad[1].present);
  // Barred until yesterday counts as a fresh failure again.
  DialMemory old;
  // An entry barred until D - 1 has expired by D, so the next failure counts as a first one and
  // bars only until D + 1.
  add_bad_entry(old, 9000, D - 1);
  record_bad_port(old, 9000, 51820, D);
  EXPECT_EQ(old.bad[0], (DialEntry{true, 9000, D + 1}));
}

// Strikes are kept per day: only distinct non-home ports failing on the same day count, and the
// third sets home_only_until to D + 3.
TEST(DialMemory, ThreeNonHomeFailuresOnOneDayMakeItHomeOnly) {
  DialMemory m;
  record_bad_port(m, 51820, 51820, D);  // the home port is never a strike
  record_bad_port(m, 10001, 51820, D);
  record_bad_port(m, 10002, 51820, D);
  record_bad_port(m, 10002, 51820, D);  // the same port twice is one strike
  EXPECT_EQ(m.home_only_until, 0u);
  EXPECT_FALSE(memory_home_only(m, D));
  // A home failure after two strikes still adds none.
  record_bad_port(m, 51820, 51820, D);
  EXPECT_EQ(m.home_only_until, 0u);
  record_bad_port(m, 10003, 51820, D);
  EXPECT_EQ(m.home_only_until, D + 3);
  // Home-only holds through D + 3 inclusive and is over on D + 4.
  EXPECT_TRUE(memory_home_only(m, D + 3));
  EXPECT_FALSE(memory_home_only(m, D + 4));
}

TEST(DialMemory, StrikesOfAnEarlierDayDoNotCount) {
  DialMemory m;
  // The strikes dated D - 1 are discarded when a failure on D arrives, so 10003 starts a fresh
  // list in slot 0 and no home-only follows.
  record_bad_port(m, 10001, 51820, D - 1);
  record_bad_port(m, 10002, 51820, D - 1);
  record_bad_port(m, 10003, 51820, D);
  EXPECT_EQ(m.home_only_until, 0u);
  EXPECT_EQ(m.strikes[0], (DialEntry{true, 10003, D}));
  EXPECT_FALSE(m.strikes[1].present);
  EXPECT_FALSE(m.strikes[2].present);
}

TEST(DialMemory, GoodPortsMoveDownAndReplace) {
  DialMemory m;
  record_good_port(m, 443, D - 40, D);  // stale on arrival
  record_good_port(m, 80, D, D);
  EXPECT_EQ(m.good[0], (DialEntry{true, 80, D}));
  EXPECT_FALSE(m.good[1].present) << "a stale good[0] does not move down";
  // A new good port moves the fresh slot 0 down to slot 1.
  record_good_port(m, 8443, D, D);
  EXPECT_EQ(m.good[1], (DialEntry{true, 80, D}));
  record_good_port(m, 80, D, D);  // good[1] again: it must not stay twice
  EXPECT_EQ(m.good[0], (DialEntry{true, 80, D}));
  EXPECT_EQ(m.good[1], (DialEntry{true, 8443, D}));
  // A good port loses only the first of its bad entries.
  add_bad_entry(m, 9000, D + 1);
  // Recording 9000 as good removes its bar, so port_barred is false even though the entry ran to D
  // + 1.
  record_good_port(m, 9000, D, D);
  EXPECT_FALSE(port_barred(m, 9000, D));
}

TEST(DialMemory, BadSlotsFillThenReplaceTheOldest) {
  DialMemory m;
  // Fills six bad slots, slot i holding port 10000 + i until day D + 6 - i, so slot 5 ends soonest
  // at D + 1.
  for (uint16_t i = 0; i < 6; ++i) add_bad_entry(m, static_cast<uint16_t>(10000 + i), D + 6 - i);
  add_bad_entry(m, 10003, D + 9);  // its own slot
  EXPECT_EQ(m.bad[3], (DialEntry{true, 10003, D + 9}));
  add_bad_entry(m, 20000, D + 1);  // the smallest day is slot 5 (D + 1)
  EXPECT_EQ(m.bad[5], (DialEntry{true, 20000, D + 1}));
  add_bad_entry(m, 20001, D + 1);  // tie on D + 1: the lowest such slot, again 5
  EXPECT_EQ(m.bad[5], (DialEntry{true, 20001, D + 1}));
  // Slot 4, at D + 2, is left alone by the replacement.
  EXPECT_EQ(m.bad[4], (DialEntry{true, 10004, D + 2}));
}

// PeerDialMemory turns home-only at two distinct non-home failed ports, where the shared memory
// needs three; the home port and the repeat of 10001 add nothing here.
TEST(DialMemory, PeerMemoryGoesHomeOnlyAtTwoFailedPorts) {
  PeerDialMemory own;
  own.record_failure(51820, 51820, D);
  own.record_failure(10001, 51820, D);
  own.record_failure(10001, 51820, D);
  EXPECT_FALSE(own.home_only());
  own.record_failure(10002, 51820, D);
  EXPECT_TRUE(own.home_only());
  // record_failure also bars the port in the wrapped memory.
  EXPECT_TRUE(port_barred(own.memory, 10002, D));
  own.clear();
  EXPECT_FALSE(own.home_only());
  // clear returns the memory to a default-constructed DialMemory.
  EXPECT_EQ(own.memory, DialMemory{});
}

}  // namespace
}  // namespace zq::device
