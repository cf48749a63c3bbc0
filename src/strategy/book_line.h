// One network's line in the memory book: a dated verdict, up to four dated tags, three budget
// windows and up to six measured places, newest first. Kept as one compact text,
//   e2;c:b@20000#3;l:cdn@20001;u:1728000000;p:1728050000;f:1728070000;q:ams/4/1@20001,fra/0/0/x@20001
// Reading never fails: garbage gives the empty line (or, for a bad sample, a line without
// samples), so a damaged book degrades to "nothing remembered" and is never reported.
//
// Budget windows, as other parts of the program name them: the carrier runtime asks for the
// "window of kind 1 or 3" of the own line, which are the "g" and "h" verdicts here; its "seconds
// left and ended" is budget_window_left, its "open" is budget_open. The agent and the probe call
// these same functions by these names. All window arithmetic is on u32 Unix seconds and
// saturates at the u32 maximum.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace zq::strategy {

enum class VerdictKind : uint8_t { None, G, B, H };

struct Verdict {
  VerdictKind kind = VerdictKind::None;
  uint32_t day = 0;
  uint32_t second = 0;  // only for "b"
  bool operator==(const Verdict&) const = default;
};

struct BookTag {
  std::string name;
  uint32_t day = 0;
  bool operator==(const BookTag&) const = default;
};

struct PlaceSample {
  std::string name;    // never holds '/', '@', ',' or ';'
  uint32_t rtt = 0;    // round-trip time in tens of milliseconds
  uint8_t class_ = 0;  // road class 0..9, lower is better
  bool failed = false;
  uint32_t day = 0;
  bool operator==(const PlaceSample&) const = default;
};

inline constexpr size_t kMaxTags = 4;
inline constexpr size_t kMaxSamples = 6;
inline constexpr size_t kMaxLineText = 4096;
using zq::kDaySeconds;

struct BookLine {
  Verdict verdict;
  std::vector<BookTag> tags;
  std::optional<uint32_t> slot_end;     // u
  std::optional<uint32_t> period_end;   // p
  std::optional<uint32_t> defer_until;  // f
  std::vector<PlaceSample> samples;     // newest first
  bool operator==(const BookLine&) const = default;
};

BookLine empty_book_line();
BookLine parse_book_line(std::string_view text);
// The empty line is the empty text (not even "e2").
std::string book_line_text(const BookLine& line);

// Largest day the line mentions (windows count as seconds / 86,400); 0 for the empty line.
uint32_t newest_day(const BookLine& line);
// Older than 30 days and no window still ahead of now.
bool is_stale(const BookLine& line, uint64_t now);

// Puts the sample first, replacing any with the same name, keeping six. A name that is empty or
// would break the text (separators, control characters) is refused silently.
void put_place_sample(BookLine& line, const PlaceSample& sample);
// A failure of the place on that day.
void put_place_mark(BookLine& line, std::string_view name, uint32_t day);

struct WindowLeft {
  uint32_t left = 0;
  bool ended = true;
};
WindowLeft budget_window_left(const BookLine& line, uint64_t now);
void budget_window(BookLine& line, uint64_t now, uint32_t slot);
void arm_budget(BookLine& line, uint64_t now, bool open, bool defer);
bool budget_open(const BookLine& line, uint64_t now);

// 2 for a "g" of today, 1 for a "b" dated in the coming week, 3 for an "h" of today, else 0.
uint8_t verdict_class(VerdictKind kind, uint32_t day, uint32_t today);

// Unix seconds to a u32, the maximum when it does not fit.
uint32_t clamp_u32(uint64_t v);
// Any character 0..31 or 127..159 (the latter as UTF-8 0xC2 0x80..0x9F).
bool has_control_char(std::string_view text);

}  // namespace zq::strategy
