// The receive window of one session: which of the last 8192 counters were accepted. A counter is
// checked before its message is opened and marked only after the message authenticated, so a
// forged message can neither consume a counter nor move the window.
#pragma once

#include <array>
#include <cstdint>

namespace zq::tunnel {

class ReplayWindow {
 public:
  static constexpr uint64_t kBits = 8192;
  // Counters at or above 2^64 - 2^13 - 1 are refused: a sender never reaches them (it stops at
  // its message ceiling) and refusing them keeps every sum below free of overflow.
  static constexpr uint64_t kCounterLimit = UINT64_MAX - kBits;

  enum class Verdict : uint8_t { Accept, Invalid, Duplicate };

  // The quick check before opening: Invalid for counters too far behind (or beyond the limit),
  // Duplicate for an accepted counter still inside the window. Changes nothing.
  Verdict check(uint64_t counter) const;
  // Records an authenticated counter. Runs the same checks again (another opener may have taken
  // the counter meanwhile) and reports a repeat as Invalid, as the window has always done.
  Verdict mark(uint64_t counter);

  uint64_t next() const { return next_; }
  uint64_t accepted() const { return accepted_; }

 private:
  bool bit(uint64_t counter) const;
  void set_bit(uint64_t counter);
  void clear_bit(uint64_t counter);

  std::array<uint64_t, kBits / 64> bits_{};
  uint64_t next_ = 0;
  uint64_t accepted_ = 0;
};

}  // namespace zq::tunnel
