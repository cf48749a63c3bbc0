/*
 * Records received packet counters in a ring of kBits bits, indexed by counter modulo kBits. next_
 * is one past the highest counter marked. check only judges a counter; mark judges it, records it
 * and moves the window forward.
 */
#include "tunnel/replay_window.h"

namespace zq::tunnel {

bool ReplayWindow::bit(uint64_t counter) const {
  uint64_t i = counter % kBits;
  return (bits_[i / 64] >> (i % 64)) & 1;
}

void ReplayWindow::set_bit(uint64_t counter) {
  uint64_t i = counter % kBits;
  bits_[i / 64] |= uint64_t{1} << (i % 64);
}

void ReplayWindow::clear_bit(uint64_t counter) {
  uint64_t i = counter % kBits;
  bits_[i / 64] &= ~(uint64_t{1} << (i % 64));
}

ReplayWindow::Verdict ReplayWindow::check(uint64_t counter) const {
  if (counter >= kCounterLimit) return Verdict::Invalid;
  if (counter < next_) {
    // counter < kCounterLimit, so counter + kBits cannot overflow.
    if (counter + kBits < next_) return Verdict::Invalid;
    if (bit(counter)) return Verdict::Duplicate;
  }
  return Verdict::Accept;
}

ReplayWindow::Verdict ReplayWindow::mark(uint64_t counter) {
  if (counter >= kCounterLimit) return Verdict::Invalid;
  if (counter + kBits < next_) return Verdict::Invalid;
  if (counter == next_) {
    set_bit(counter);
    next_ = counter + 1;
  } else if (counter < next_) {
    // Here a repeat is Invalid, where check reports Duplicate.
    if (bit(counter)) return Verdict::Invalid;
    set_bit(counter);
  } else {
    // The skipped counters' slots still hold bits from counters kBits lower. With next_ 10 and
    // counter 13, the slots of 10, 11 and 12 are cleared; a jump of kBits or more clears them all.
    if (counter - next_ >= kBits) {
      bits_.fill(0);
    } else {
      for (uint64_t c = next_; c < counter; ++c) clear_bit(c);
    }
    set_bit(counter);
    next_ = counter + 1;
  }
  ++accepted_;
  return Verdict::Accept;
}

}  // namespace zq::tunnel
