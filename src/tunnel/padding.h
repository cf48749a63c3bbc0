// The tunnel's obfuscation settings: the obfuscation mode, and the padding range with the random
// padding of handshake messages and their replies. The configuration file, the UAPI and the
// device all carry these same types.
//
// I/O contract: pure; random bytes come from the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "tunnel/header_mask.h"

namespace zq::tunnel {

// The tunnel's obfuscation setting.
enum class ObfuscationMode : uint8_t { Off = 0, Auto = 1, Required = 2 };

// Padding range of a tunnel: when enabled with max > 0, handshake messages that carry a trailer
// (and replies, see pad_handshake) get min..max random bytes appended.
struct PaddingRange {
  bool enabled = false;
  uint16_t min = 0;
  uint16_t max = 0;

  constexpr PaddingRange() = default;
  // A configured range (enabled), as the settings carry it.
  constexpr PaddingRange(uint16_t min_bytes, uint16_t max_bytes)
      : enabled(true), min(min_bytes), max(max_bytes) {}
  constexpr PaddingRange(bool on, uint16_t min_bytes, uint16_t max_bytes)
      : enabled(on), min(min_bytes), max(max_bytes) {}
  bool operator==(const PaddingRange&) const = default;
  // "<n>" when min == max, else "<min>-<max>": the text form of settings and dumps.
  std::string to_string() const;
  // True when padding would append anything at all (enabled and max > 0).
  bool active() const { return enabled && max > 0; }
};

// The amount to append for a random u32: min when min >= max, else min + r % (max - min + 1).
// Ignores `enabled`; callers check active() first.
size_t padding_amount(const PaddingRange& range, uint32_t r);

// Reply padding. Nothing unless mode != 0 and range.active(). Mode 2 pads always; mode 1 only
// when `trigger` (the message being answered) is longer than the base size of its type (type 1:
// 148, 2: 92, 3: 64; anything else or under 4 bytes: never). When the amount n > 0 and
// out.size() >= current_len + n, n random bytes are written at current_len. Returns the new
// length (current_len when nothing was added).
size_t pad_handshake(uint8_t mode, const PaddingRange& range, std::span<const uint8_t> trigger,
                     std::span<uint8_t> out, size_t current_len, const RandomFill& random);

}  // namespace zq::tunnel
