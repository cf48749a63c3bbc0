/*
 * Checks how a dial port is picked. dial_port_set chooses which port set applies, and port_allowed
 * tests one port against the set, the memory, the home port, the port in use and a port to avoid.
 * draw_dial_port turns DialRandom draws into an allowed port, and choose_dial_port and
 * choose_rescue_port pick by mode or rescue rung on top of these. Script feeds fixed draws so each
 * pick is exact, and its taken count shows how many draws a pick spent. The DialContext fields
 * are, in order, the set, the memory (which may be null), today, home, the port in use and the
 * port to avoid.
 */
#include "device/rotation/dial_ports.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace zq::device {
namespace {

// Today as a day number; memory_with dates its entries relative to it.
constexpr uint32_t kDialToday = 20'000;
// Home port in most cases; 51820 is refused by port_allowed even where home is another port.
constexpr uint16_t kHome = 51820;

// Dereferences the parse result, so every text here must be a valid port set.
tunnel::PortSet ports(const char* text) { return *tunnel::parse_port_set(text); }

// Plays back the given draws, then zeros; counts what was taken.
class Script final : public DialRandom {
 public:
  // Copies the draws into a deque so next_u32 can take them from the front.
  explicit Script(std::vector<uint32_t> v) : draws_(v.begin(), v.end()) {}
  uint32_t next_u32() override {
    ++taken;
    // Once the script runs out, it returns 0 but still counts the call, so tests can see draws
    // taken beyond the script.
    if (draws_.empty()) return 0;
    const uint32_t v = draws_.front();
    draws_.pop_front();
    return v;
  }
  // Counts every next_u32 call, including those past the end of the script.
  int taken = 0;

 private:
  std::deque<uint32_t> draws_;
};

TEST(DialPorts, SetFollowsCandidateThenAdvertisedThenDefault) {
  const auto cand = ports("2000-2001");
  const auto adv = ports("3000");
  EXPECT_EQ(&dial_port_set(&cand, &adv), &cand);
  EXPECT_EQ(&dial_port_set(nullptr, &adv), &adv);
  // With neither set given, the default set is used; its ranges are pinned here as text.
  EXPECT_EQ(dial_port_set(nullptr, nullptr).to_string(),
            "10000-14999, 25000-29999, 30000-34999, 50000-52999, 54000-57999");
}

TEST(DialPorts, FilterTable) {
  const auto set = ports("80, 1023-1025, 5000-5010, 51820");
  DialMemory mem;
  add_bad_entry(mem, 5001, kDialToday);      // barred today
  add_bad_entry(mem, 5002, kDialToday - 1);  // barred until yesterday
  // Home is 5005 and the port in use is 5006, so both are refused; there is no port to avoid.
  const DialContext ctx{&set, &mem, kDialToday, 5005, uint16_t{5006}, std::nullopt};
  struct Row {
    uint16_t port;
    bool allowed;
  };
  // Ports under 1024 and 51820 are refused even inside the set, a bar that ended yesterday no
  // longer counts, and 6000 is refused for lying outside the set.
  for (const Row& r : {Row{80, false}, Row{1023, false}, Row{1024, true}, Row{1025, true},
                       Row{51820, false}, Row{5001, false}, Row{5002, true}, Row{5005, false},
                       Row{5006, false}, Row{5007, true}, Row{6000, false}}) {
    EXPECT_EQ(port_allowed(ctx, r.port), r.allowed) << r.port;
  }
}

TEST(DialPorts, NeverDrawsPrivilegedOrStandardPortsWhateverTheDraws) {
  const auto set = ports("443, 1000-1030, 51820");
  DialMemory mem;
  const DialContext ctx{&set, &mem, kDialToday, 2000, std::nullopt, std::nullopt};
  // Two hundred scripted sequences; every pick lands in 1024-1030, the only allowed part of the
  // set, whatever indices the draws give.
  for (uint32_t seed = 0; seed < 200; ++seed) {
    Script rnd({seed, seed * 7, seed * 13 + 5});
    auto p = draw_dial_port(ctx, rnd);
    ASSERT_TRUE(p);
    EXPECT_GE(*p, 1024);
    EXPECT_LE(*p, 1030);
  }
}

TEST(DialPorts, DrawsMapIndicesOntoRangesInOrder) {
  const auto set = ports("2000-2004, 3000-3004");
  const DialContext ctx{&set, nullptr, kDialToday, kHome, std::nullopt, std::nullopt};
  Script rnd({7});
  // Draw 7 is index 7 of the whole set: five ports in 2000-2004, then index 2 of 3000-3004, which
  // is 3002. An allowed first draw ends the pick after one draw.
  EXPECT_EQ(draw_dial_port(ctx, rnd), 3002);
  EXPECT_EQ(rnd.taken, 1);
}

TEST(DialPorts, AfterSixteenRefusedDrawsAWrappingScanFindsTheAllowedPort) {
  const auto set = ports("2000-2004, 3000-3004");
  DialMemory mem;
  for (uint16_t p : {2001, 2002, 2003, 2004, 3000, 3001}) add_bad_entry(mem, p, kDialToday);
  // Allowed: 2000 (index 0) and 3002 (index 7); home 3003 and in use 3004 are refused.
  const DialContext ctx{&set, &mem, kDialToday, 3003, uint16_t{3004}, std::nullopt};
  struct Row {
    uint32_t scan_start;
    uint16_t expected;
  };
  // The scan walks up from its start and wraps at the end. From 3 it passes barred 2003 through
  // 3001 and stops at 3002. From 8 it passes home 3003 and in-use 3004, then wraps to 2000. A
  // start of 19, past the ten ports, also ends at 2000.
  for (const Row& r : {Row{0, 2000}, Row{3, 3002}, Row{7, 3002}, Row{8, 2000}, Row{19, 2000}}) {
    std::vector<uint32_t> draws(16, 1);  // sixteen draws of 2001, barred
    draws.push_back(r.scan_start);
    Script rnd(draws);
    EXPECT_EQ(draw_dial_port(ctx, rnd), r.expected) << r.scan_start;
    // Sixteen refused draws plus one draw for the start of the scan.
    EXPECT_EQ(rnd.taken, 17);
  }
}

TEST(DialPorts, EveryPortRefusedDrawsNothing) {
  const auto set = ports("80, 1000-1023, 51820");
  const DialContext ctx{&set, nullptr, kDialToday, kHome, std::nullopt, std::nullopt};
  Script rnd({});
  // Every port here is under 1024 or is 51820, so no draw or scan succeeds, and Deadline mode,
  // which draws at random, gives nothing too.
  EXPECT_EQ(draw_dial_port(ctx, rnd), std::nullopt);
  EXPECT_EQ(choose_dial_port(ctx, DialMode::Deadline, rnd), std::nullopt);
  const auto barred = ports("2000");
  DialMemory mem;
  add_bad_entry(mem, 2000, kDialToday);
  const DialContext ctx2{&barred, &mem, kDialToday, kHome, std::nullopt, std::nullopt};
  // A set whose single port is barred today is just as empty.
  EXPECT_EQ(draw_dial_port(ctx2, rnd), std::nullopt);
}

// The remembered good port in each state, through every mode.
enum class Good { None, Fresh, Stale, Barred, Outside };

// One row: the state of the good port, the mode, the port in use, and the expected pick, nullopt
// for none.
struct ModeCase {
  Good good;
  DialMode mode;
  std::optional<uint16_t> in_use;
  std::optional<uint16_t> expected;
};

// Good port 2003 lies inside the test set: it is fresh at 30 days old, stale at 31, and barred by
// a bad entry for today; Outside uses 4000, which lies outside the set.
DialMemory memory_with(Good g) {
  DialMemory m;
  switch (g) {
    case Good::None:
      break;
    case Good::Fresh:
      record_good_port(m, 2003, kDialToday - 30, kDialToday);
      break;
    case Good::Stale:
      record_good_port(m, 2003, kDialToday - 31, kDialToday);
      break;
    case Good::Barred:
      record_good_port(m, 2003, kDialToday, kDialToday);
      add_bad_entry(m, 2003, kDialToday);
      break;
    case Good::Outside:
      record_good_port(m, 4000, kDialToday, kDialToday);
      break;
  }
  return m;
}

class ChooseDialPort : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ChooseDialPort, Table) {
  const ModeCase& c = GetParam();
  const auto set = ports("2000-2009");
  const DialMemory mem = memory_with(c.good);
  const DialContext ctx{&set, &mem, kDialToday, kHome, c.in_use, std::nullopt};
  Script rnd({5});  // a random draw gives 2005
  EXPECT_EQ(choose_dial_port(ctx, c.mode, rnd), c.expected);
}

constexpr std::optional<uint16_t> kNone = std::nullopt;
// Stall treats a stale, barred or outside good port as missing and falls back to home, and it
// gives no pick when its choice equals the port in use. StallSettled falls to the random draw in
// those same cases.
INSTANTIATE_TEST_SUITE_P(
    Modes, ChooseDialPort,
    ::testing::Values(
        // Mode 0: home unless barred; a good port only stands in for a barred home.
        ModeCase{Good::Fresh, DialMode::Fallback, kNone, kHome},
        ModeCase{Good::None, DialMode::Fallback, kNone, kHome},
        // Mode 1: random whatever is remembered.
        ModeCase{Good::Fresh, DialMode::Deadline, kNone, 2005},
        ModeCase{Good::Stale, DialMode::Deadline, kNone, 2005},
        ModeCase{Good::Barred, DialMode::Deadline, kNone, 2005},
        // Mode 2: the usable good port, else home; nothing when that is the port in use.
        ModeCase{Good::Fresh, DialMode::Stall, kNone, 2003},
        ModeCase{Good::Fresh, DialMode::Stall, uint16_t{2003}, kNone},
        ModeCase{Good::Stale, DialMode::Stall, uint16_t{2003}, kHome},
        ModeCase{Good::Barred, DialMode::Stall, kNone, kHome},
        ModeCase{Good::Outside, DialMode::Stall, kNone, kHome},
        ModeCase{Good::None, DialMode::Stall, kHome, kNone},
        // Mode 3: the better port, else random.
        ModeCase{Good::Fresh, DialMode::StallSettled, kNone, 2003},
        ModeCase{Good::Fresh, DialMode::StallSettled, uint16_t{2003}, 2005},
        ModeCase{Good::Stale, DialMode::StallSettled, kHome, 2005},
        ModeCase{Good::Barred, DialMode::StallSettled, kHome, 2005},
        ModeCase{Good::Outside, DialMode::StallSettled, kHome, 2005}));

// With home barred today, Fallback takes good port 2003 only when it is fresh; every other state
// returns home, barred or not.
TEST(ChooseDialPort, FallbackWithHomeBarredTakesAUsableGoodPortElseHome) {
  const auto set = ports("2000-2009");
  for (Good g : {Good::Fresh, Good::Stale, Good::Barred, Good::Outside, Good::None}) {
    DialMemory mem = memory_with(g);
    add_bad_entry(mem, kHome, kDialToday);
    const DialContext ctx{&set, &mem, kDialToday, kHome, std::nullopt, std::nullopt};
    Script rnd({});
    EXPECT_EQ(choose_dial_port(ctx, DialMode::Fallback, rnd),
              g == Good::Fresh ? uint16_t{2003} : kHome)
        << static_cast<int>(g);
  }
}

// A rescue returns a port and a rung. With a usable good port, one draw serves as a bit: 0 takes
// the good port, and 1 draws at random with the next draw. Both give rung 1.
TEST(RescuePort, OneBitBetweenGoodAndRandomElseFallback) {
  const auto set = ports("2000-2009");
  const DialMemory fresh = memory_with(Good::Fresh);
  const DialContext ctx{&set, &fresh, kDialToday, kHome, std::nullopt, std::nullopt};
  Script bit0({0});
  EXPECT_EQ(choose_rescue_port(ctx, false, bit0), (RescueChoice{2003, 1}));
  Script bit1({1, 7});
  EXPECT_EQ(choose_rescue_port(ctx, false, bit1), (RescueChoice{2007, 1}));
  // Without a usable good port no bit is spent.
  const DialMemory stale = memory_with(Good::Stale);
  const DialContext ctx2{&set, &stale, kDialToday, kHome, std::nullopt, std::nullopt};
  // The stale good port is skipped without a bit, so the single draw 4 is the random index, giving
  // 2004.
  Script rnd({4});
  EXPECT_EQ(choose_rescue_port(ctx2, false, rnd), (RescueChoice{2004, 1}));
  // Home only: the fallback pick in rung 2, nothing drawn.
  Script none({});
  EXPECT_EQ(choose_rescue_port(ctx, true, none), (RescueChoice{kHome, 2}));
  EXPECT_EQ(none.taken, 0);
  // Nothing can be drawn: the fallback pick in rung 2 at once.
  const auto refused = ports("80, 51820");
  const DialContext ctx3{&refused, &fresh, kDialToday, kHome, std::nullopt, std::nullopt};
  // Every port in this set is refused, so the rescue falls to rung 2 with home.
  EXPECT_EQ(choose_rescue_port(ctx3, false, none), (RescueChoice{kHome, 2}));
}

TEST(RescuePort, AGoodPortThatIsInUseIsNotRedialed) {
  const auto set = ports("2000-2009");
  const DialMemory fresh = memory_with(Good::Fresh);
  // The good port 2003 is also the port in use, so it counts as missing.
  const DialContext ctx{&set, &fresh, kDialToday, kHome, uint16_t{2003}, std::nullopt};
  Script rnd({6});  // no bit is spent on it: the one draw gives 2006
  EXPECT_EQ(choose_rescue_port(ctx, false, rnd), (RescueChoice{2006, 1}));
  EXPECT_EQ(rnd.taken, 1);
}

// The rung-1 port of a rescue that brought nothing is neither redrawn nor taken as a good port
// by the next rescue; only that rescue's draw leaves it out.
TEST(RescuePort, TheAvoidedPortIsNeitherDrawnNorTakenAsGood) {
  const auto set = ports("2000-2001, 2003");
  const DialMemory fresh = memory_with(Good::Fresh);  // good[0] is 2003
  // The set holds 2000, 2001 and 2003 at indices 0 to 2, and the last field makes 2003 the port to
  // avoid.
  const DialContext ctx{&set, &fresh, kDialToday, kHome, std::nullopt, uint16_t{2003}};
  // Seventeen draws of index 2: sixteen refused picks of 2003 and one scan start.
  Script draws({2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2});
  EXPECT_EQ(choose_rescue_port(ctx, false, draws), (RescueChoice{2000, 1}))
      << "sixteen draws of 2003, then the scan from it wraps to 2000";
  const DialContext only{&set, &fresh, kDialToday, kHome, std::nullopt, uint16_t{2000}};
  Script bit0({0});
  // With 2000 avoided instead, good port 2003 is usable again and draw 0 takes it.
  EXPECT_EQ(choose_rescue_port(only, false, bit0), (RescueChoice{2003, 1}));
}

}  // namespace
}  // namespace zq::device
