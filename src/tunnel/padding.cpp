/*
 * Turns a padding range and caller-supplied random bytes into an amount, and appends that many
 * random bytes to a handshake reply when the mode and the trigger message allow it.
 */
#include "tunnel/padding.h"

#include <fmt/format.h>

#include <array>

#include "base/bytes.h"

namespace zq::tunnel {

std::string PaddingRange::to_string() const {
  if (min == max) return fmt::format("{}", min);
  return fmt::format("{}-{}", min, max);
}

size_t padding_amount(const PaddingRange& range, uint32_t r) {
  if (range.min >= range.max) return range.min;
  // Example: min 10, max 20 gives span 11, so r % 11 adds 0..10 and the result is 10..20. The +1
  // is taken in 32 bits, so min 0, max 65535 gives 65536 without wrapping.
  const uint32_t span = static_cast<uint32_t>(range.max - range.min) + 1;
  return range.min + r % span;
}

size_t pad_handshake(uint8_t mode, const PaddingRange& range, std::span<const uint8_t> trigger,
                     std::span<uint8_t> out, size_t current_len, const RandomFill& random) {
  if (mode == 0 || !range.active()) return current_len;
  if (mode == 1) {
    if (trigger.size() < 4) return current_len;
    const size_t base = handshake_base_size(trigger[0]);
    if (base == 0 || trigger.size() <= base) return current_len;
  }
  std::array<uint8_t, 4> rb{};
  random(rb);
  const uint32_t r = ByteReader(rb).u32le();
  const size_t n = padding_amount(range, r);
  // current_len past out.size() is refused first, so the subtraction after it cannot wrap.
  if (n == 0 || current_len > out.size() || out.size() - current_len < n) return current_len;
  random(out.subspan(current_len, n));
  return current_len + n;
}

}  // namespace zq::tunnel
