#include "uapi/value_types.h"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>

#include "base/fatal.h"
#include "base/text.h"

namespace zq::uapi {

namespace {

tl::unexpected<std::string> value_error(const char* message) {
  return tl::make_unexpected(std::string(message));
}

}  // namespace

std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_digits(text, max);
}

std::optional<uint64_t> parse_digits(std::string_view text, uint64_t max) {
  // An empty text is refused here, and so is a lone "+" once parse_decimal has stripped it.
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // This tests value * 10 + digit <= max without computing the product. With max 65535 and value
    // 6553, digit 6 gives (65535 - 6) / 10 = 6552, which is refused, while digit 5 gives 6553 and
    // yields 65535.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// ---- Interval ----

Interval Interval::duration(uint64_t seconds, uint32_t nanos) {
  // A real duration with nanoseconds of a second or more would read back as off or auto.
  if (nanos >= kOffNanos) fatal("an interval's nanoseconds must stay below one second");
  return Interval(seconds, nanos);
}

std::string Interval::to_string() const {
  if (is_off()) return "off";
  if (is_auto()) return "auto";
  // Integer division drops nanoseconds below a millisecond, so 1,500,000 ns prints as 1 ms.
  const uint32_t millis = nanos_ / 1'000'000;
  if (millis == 0) return fmt::format("{}s", seconds_);
  // Total milliseconds may exceed 64 bits for huge second counts; writing the seconds and then
  // three millisecond digits gives the same decimal text without the overflow.
  if (seconds_ == 0) return fmt::format("{}ms", millis);
  // Two seconds and 5 ms print as "2005ms", since the padding to three digits keeps the
  // millisecond places.
  return fmt::format("{}{:03}ms", seconds_, millis);
}

tl::expected<Interval, std::string> parse_interval(std::string_view text) {
  text = trim(text);
  if (text.empty()) return value_error("duration cannot be empty");
  const std::string lower = ascii_lower(text);
  if (lower == "auto") return Interval::automatic();
  if (lower == "off") return Interval::off();

  std::string_view number = lower;
  uint64_t unit_seconds = 1;
  bool millis = false;
  // "ms" is tested before "s" and "m" because it ends in both letters.
  if (number.size() > 1 && number.ends_with("ms")) {
    millis = true;
    number.remove_suffix(2);
  } else if (number.ends_with('s')) {
    number.remove_suffix(1);
  } else if (number.ends_with('m')) {
    unit_seconds = 60;
    number.remove_suffix(1);
  } else if (number.ends_with('h')) {
    unit_seconds = 3600;
    number.remove_suffix(1);
  }
  // A blank between the number and its unit is allowed, so "5 m" reads as 300 seconds.
  number = trim(number);
  const auto n = parse_decimal(number, std::numeric_limits<uint64_t>::max());
  if (!n) return value_error("invalid duration");
  // Zero is refused before any unit is applied, so "0ms" and "0h" fail alike.
  if (*n == 0) return value_error("duration must be greater than zero");
  // Milliseconds are only divided, so they cannot overflow: 1500 becomes 1 s and 500,000,000 ns.
  if (millis) return Interval::duration(*n / 1000, static_cast<uint32_t>(*n % 1000) * 1'000'000u);
  // Multiplying by the unit could wrap, so a count above max / 3600 with "h" is refused.
  if (*n > std::numeric_limits<uint64_t>::max() / unit_seconds)
    return value_error("invalid duration");
  return Interval::duration(*n * unit_seconds, 0);
}

// ---- ObfuscationMode ----

tl::expected<ObfuscationMode, std::string> parse_obfuscation_mode(std::string_view text) {
  const std::string lower = ascii_lower(trim(text));
  if (lower == "off") return ObfuscationMode::Off;
  if (lower == "auto") return ObfuscationMode::Auto;
  if (lower == "on" || lower == "force" || lower == "required") return ObfuscationMode::Required;
  return value_error("invalid obfuscation mode");
}

std::string_view obfuscation_mode_text(ObfuscationMode mode) {
  switch (mode) {
    case ObfuscationMode::Off:
      return "off";
    case ObfuscationMode::Auto:
      return "auto";
    case ObfuscationMode::Required:
      return "required";
  }
  // Reached only for a value outside the named enumerators.
  return "off";
}

// ---- PaddingRange ----

tl::expected<PaddingRange, std::string> parse_padding_range(std::string_view text) {
  text = trim(text);
  if (text.empty()) return value_error("padding range cannot be empty");
  // Only the first dash splits the text. "5-6-7" fails on max, and "-5" fails on its empty min.
  const size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    const auto lo = parse_decimal(trim(text.substr(0, dash)), 65535);
    if (!lo) return value_error("invalid padding min");
    const auto hi = parse_decimal(trim(text.substr(dash + 1)), 65535);
    if (!hi) return value_error("invalid padding max");
    // Equal bounds are accepted, but "10-5" is refused.
    if (*hi < *lo) return value_error("padding min must be less than or equal to max");
    return PaddingRange{static_cast<uint16_t>(*lo), static_cast<uint16_t>(*hi)};
  }
  const auto size = parse_decimal(text, 65535);
  if (!size) return value_error("invalid padding size");
  return PaddingRange{static_cast<uint16_t>(*size), static_cast<uint16_t>(*size)};
}

// ---- PqState ----

std::string_view pq_state_text(PqState state) {
  switch (state) {
    case PqState::Off:
      return "off";
    case PqState::Pending:
      return "pending";
    case PqState::On:
      return "on";
    case PqState::Unsupported:
      return "unsupported";
    case PqState::Failed:
      return "failed";
  }
  return "off";
}

tl::expected<PqState, std::string> parse_pq_state(std::string_view text) {
  const std::string lower = ascii_lower(trim(text));
  // Matching against pq_state_text keeps the parser and the printer in step.
  for (PqState s :
       {PqState::Off, PqState::Pending, PqState::On, PqState::Unsupported, PqState::Failed})
    if (lower == pq_state_text(s)) return s;
  return value_error("invalid post-quantum state");
}

}  // namespace zq::uapi
