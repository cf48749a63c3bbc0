/*
 * A token bucket refilled lazily from the time elapsed since the last call. Under the lock,
 * try_take adds the earned credit, clamps it to the cap, then spends kCost if enough remains.
 */
#include "tunnel/pq_allowance.h"

#include "tunnel/tunnel_math.h"

namespace zq::tunnel {

bool PqAllowance::try_take(BootTime now) {
  std::lock_guard lock(mu_);
  if (last_) {
    const int64_t elapsed = (now - *last_).count();
    // last_ moves forward only on positive elapsed time, so a clock reading that steps back
    // neither adds credit nor moves the reference.
    if (elapsed > 0) {
      const uint64_t grown =
          sat_add(credit_, sat_mul(static_cast<uint64_t>(elapsed), kCreditPerNs));
      credit_ = grown < kCap ? grown : kCap;
      last_ = now;
    }
  } else {
    last_ = now;
  }
  if (credit_ < kCost) return false;
  credit_ -= kCost;
  return true;
}

uint64_t PqAllowance::credit() const {
  std::lock_guard lock(mu_);
  return credit_;
}

}  // namespace zq::tunnel
