/*
 * Tests RotationRecord's word() and phase(), and rotation_busy on a record and on an optional
 * record. An off phase's word carries its reason after "off:". Busy holds in the dialing,
 * validating and provisional phases, or whenever returning_home is set.
 */
#include "device/rotation/rotation_record.h"

#include <gtest/gtest.h>

#include <string>

namespace zq::device {
namespace {

TEST(RotationRecord, EveryPhaseHasItsWord) {
  struct Row {
    RotationState state;
    std::string word;
  };
  const Row rows[] = {
      {DialingPhase{}, "dialing"},
      {SettledPhase{}, "settled"},
      {SettledPhase{BootTime::from_s(5)}, "settled"},
      {ValidatingPhase{}, "validating"},
      {ProvisionalPhase{}, "provisional"},
      {OffPhase{RotationOff::Policy}, "off:policy"},
      {OffPhase{RotationOff::Veto}, "off:veto"},
      {OffPhase{RotationOff::Relay}, "off:relay"},
      {OffPhase{RotationOff::ExitNotReady}, "off:exit_not_ready"},
      {OffPhase{RotationOff::Plain}, "off:plain"},
      {OffPhase{RotationOff::HomeOnly}, "off:home_only"},
      {OffPhase{RotationOff::Budget}, "off:budget"},
  };
  for (const Row& r : rows) {
    // A fresh record for each row, so only the state differs.
    RotationRecord rec;
    rec.state = r.state;
    EXPECT_EQ(rec.word(), r.word);
  }
  // The phase follows the state's alternative, in the order the dump and the logs use.
  RotationRecord rec;
  // A default-constructed record starts Settled.
  EXPECT_EQ(rec.phase(), RotationPhase::Settled);
  rec.state = ProvisionalPhase{};
  EXPECT_EQ(rec.phase(), RotationPhase::Provisional);
  // A default OffPhase still reports the Off phase.
  rec.state = OffPhase{};
  EXPECT_EQ(rec.phase(), RotationPhase::Off);
}

TEST(RotationRecord, BusyWhileAMoveOrADialOrAReturnHomeRuns) {
  struct Row {
    RotationState state;
    bool returning_home;
    bool busy;
  };
  const Row rows[] = {
      {DialingPhase{}, false, true},
      {ValidatingPhase{}, false, true},
      {ProvisionalPhase{}, false, true},
      {SettledPhase{}, false, false},
      {SettledPhase{BootTime::from_s(1)}, false, false},
      {OffPhase{RotationOff::Budget}, false, false},
      {SettledPhase{}, true, true},
      {OffPhase{RotationOff::Policy}, true, true},
  };
  for (const Row& r : rows) {
    RotationRecord rec;
    rec.state = r.state;
    // returning_home alone makes a settled or off record busy.
    rec.returning_home = r.returning_home;
    EXPECT_EQ(rotation_busy(rec), r.busy) << rec.word() << " returning=" << r.returning_home;
    // Wrapping the record in an optional gives the same answer.
    EXPECT_EQ(rotation_busy(std::optional<RotationRecord>(rec)), r.busy);
  }
  // An absent record is never busy.
  EXPECT_FALSE(rotation_busy(std::optional<RotationRecord>{}));
}

}  // namespace
}  // namespace zq::device
