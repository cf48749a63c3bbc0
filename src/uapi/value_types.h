// The small value types that carry tunnel settings between the configuration file, the UAPI
// "set" lines, the "get" dump and its reply model: Interval, ObfuscationMode, PaddingRange and
// PqState. Each has one parser from text and one text form; parser errors are the texts users
// see (callers add a line number or answer errno 22). Nothing here logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "base/text.h"
#include "tunnel/padding.h"

namespace zq::uapi {

// An unsigned decimal of at most `max`: one optional leading "+", then digits only (at least
// one), no blanks inside. nullopt for anything else, overflow included.
std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t max);
// The same without the sign: digits only.
std::optional<uint64_t> parse_digits(std::string_view text, uint64_t max);

// "auto", "off", or a positive duration. Kept in the space of a duration so that it travels as
// one: nanoseconds of 1,000,000,000 mean off and 1,000,000,001 mean auto; a real duration always
// has nanoseconds below 1,000,000,000.
class Interval {
 public:
  static constexpr uint32_t kOffNanos = 1'000'000'000;
  static constexpr uint32_t kAutoNanos = 1'000'000'001;

  Interval() : Interval(0, kOffNanos) {}  // off
  static Interval off() { return Interval(0, kOffNanos); }
  static Interval automatic() { return Interval(0, kAutoNanos); }
  // A real duration; nanos must be below 1,000,000,000.
  static Interval duration(uint64_t seconds, uint32_t nanos = 0);

  bool is_off() const { return nanos_ == kOffNanos; }
  bool is_auto() const { return nanos_ == kAutoNanos; }
  bool is_duration() const { return nanos_ < kOffNanos; }
  uint64_t seconds() const { return seconds_; }
  uint32_t nanos() const { return nanos_; }

  // "off", "auto", "<s>s" when the total milliseconds are whole seconds, else "<ms>ms"
  // (nanoseconds below a millisecond are dropped).
  std::string to_string() const;
  bool operator==(const Interval&) const = default;

 private:
  Interval(uint64_t s, uint32_t n) : seconds_(s), nanos_(n) {}
  uint64_t seconds_;
  uint32_t nanos_;
};

// Trimmed; "auto"/"off" in any case; else a number with an optional unit "ms", "s", "m" or "h"
// (any case, blanks allowed before it; none means seconds). Errors: "duration cannot be empty",
// "invalid duration" (also when the number or its product with the unit does not fit 64-bit
// seconds: such a value is refused, never wrapped into a shorter one), "duration must be greater
// than zero".
tl::expected<Interval, std::string> parse_interval(std::string_view text);

using tunnel::ObfuscationMode;
// Where the setting may be absent, this byte stands for "not set".
inline constexpr uint8_t kObfuscationUnset = 255;

// Trimmed, any case: "off", "auto", or "on"/"force"/"required" for Required; else
// "invalid obfuscation mode".
tl::expected<ObfuscationMode, std::string> parse_obfuscation_mode(std::string_view text);
std::string_view obfuscation_mode_text(ObfuscationMode mode);  // "off", "auto", "required"

// Padding sizes in bytes, min never above max; one size is min == max. A parsed range is
// enabled.
using tunnel::PaddingRange;

// "<n>" or "<min>-<max>" (blanks around either side allowed). Errors: "padding range cannot be
// empty", "invalid padding min", "invalid padding max", "padding min must be less than or equal
// to max", "invalid padding size".
tl::expected<PaddingRange, std::string> parse_padding_range(std::string_view text);

// A peer's post-quantum state as the dump reports it.
enum class PqState : uint8_t { Off = 0, Pending = 1, On = 2, Unsupported = 3, Failed = 4 };
std::string_view pq_state_text(PqState state);  // "off", "pending", "on", "unsupported", "failed"
// Trimmed, any case, one of the five texts; else "invalid post-quantum state".
tl::expected<PqState, std::string> parse_pq_state(std::string_view text);

}  // namespace zq::uapi
