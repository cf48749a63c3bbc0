// The post-quantum state byte the carrier's road snapshot shows, over the three modes and the
// exchange's states.
#include "tunnel/pq_state.h"

#include <gtest/gtest.h>

namespace zq::tunnel {
namespace {

using S = PqExchange::State;

// Each row gives a mode, an optional marker, an exchange state and a failure count, with the byte
// `pq_state_byte` must return. For example, the Off row expects 0 even with marker 2, three
// failures and an On exchange, while Respond expects 2 once the marker is nonzero.
TEST(PqStateByte, ModesAndExchangeStates) {
  struct Case {
    PqMode mode;
    // Absent in some rows; the failure message prints an absent marker as -1.
    std::optional<uint8_t> marker;
    S exchange;
    uint32_t failures;
    uint8_t want;
  };
  const std::vector<Case> cases = {
      {PqMode::Off, 2, S::On, 3, 0},
      {PqMode::Respond, std::nullopt, S::On, 0, 0},
      {PqMode::Respond, 0, S::On, 0, 0},
      {PqMode::Respond, 1, S::Exchanging, 0, 2},
      {PqMode::Respond, 2, S::BackingOff, 5, 2},
      {PqMode::Require, std::nullopt, S::On, 0, 2},
      {PqMode::Require, 0, S::Ended, 0, 3},
      {PqMode::Require, 0, S::BackingOff, 0, 4},
      {PqMode::Require, 0, S::Exchanging, 1, 4},
      {PqMode::Require, 0, S::NextKeyHeld, 1, 4},
      {PqMode::Require, 0, S::Exchanging, 0, 1},
      {PqMode::Require, 2, S::NextKeyHeld, 0, 1},
  };
  for (const Case& c : cases) {
    // The rows have no names, so the streamed inputs are what identify a failing row.
    EXPECT_EQ(pq_state_byte(c.mode, c.marker, c.exchange, c.failures), c.want)
        << int(c.mode) << " marker " << (c.marker ? int(*c.marker) : -1) << " exchange "
        << int(c.exchange) << " failures " << c.failures;
  }
}

}  // namespace
}  // namespace zq::tunnel
