/*
 * Reads and writes the compact text of one network's memory-book line, and does the budget-window
 * arithmetic on it. parse_book_line hands "e2" text to read_e2, which splits on ';' and sends each
 * "key:body" piece to read_verdict, read_tags, read_u32 or read_samples. book_line_text writes the
 * keys back in the fixed order c, l, u, p, f, q. The put_ functions keep the sample list newest
 * first, and the budget functions share the u and p fields (arm_budget also sets f) as saturating
 * u32 Unix seconds.
 */
#include "strategy/book_line.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/saturating.h"

namespace zq::strategy {
namespace {

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

// Unsigned decimal that fits in 32 bits; digits only.
std::optional<uint32_t> read_u32(std::string_view s) {
  // Ten digits at most keeps the uint64_t accumulator far from overflow, and the check below then
  // refuses anything above 4294967295. Signs and spaces fail, and leading zeros pass, so "007"
  // gives 7.
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > kU32Max) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// Always yields at least one piece: empty input gives one empty view, and "a,,b," gives "a", "",
// "b", "". Callers skip the empty pieces. The views point into s, so s must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::optional<Verdict> read_verdict(std::string_view s) {
  // The first character picks the kind and the second must be '@'. "g@N" and "h@N" carry only a
  // day, and "b@N#M" carries a day and a second number.
  if (s.size() < 2 || s[1] != '@') return std::nullopt;
  Verdict v;
  std::string_view rest = s.substr(2);
  switch (s[0]) {
    case 'g':
    case 'h': {
      auto day = read_u32(rest);
      if (!day) return std::nullopt;
      v.kind = s[0] == 'g' ? VerdictKind::G : VerdictKind::H;
      v.day = *day;
      return v;
    }
    case 'b': {
      // The split is at the first '#', and both halves must be plain u32. "b@20000#3" gives day
      // 20000 and second 3, while "b@20000" and "b@20000#" fail.
      size_t hash = rest.find('#');
      if (hash == std::string_view::npos) return std::nullopt;
      auto day = read_u32(rest.substr(0, hash));
      auto second = read_u32(rest.substr(hash + 1));
      if (!day || !second) return std::nullopt;
      v.kind = VerdictKind::B;
      v.day = *day;
      v.second = *second;
      return v;
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::vector<BookTag>> read_tags(std::string_view s) {
  std::vector<BookTag> tags;
  for (std::string_view item : split(s, ',')) {
    if (item.empty()) continue;
    // The name ends at the first '@' and must not be empty. Any later '@' lands in the day part
    // and fails the digit check.
    size_t at = item.find('@');
    if (at == std::string_view::npos || at == 0) return std::nullopt;
    auto day = read_u32(item.substr(at + 1));
    if (!day) return std::nullopt;
    // A fifth tag fails the whole list instead of being cut off, and read_e2 then drops the whole
    // line.
    if (tags.size() == kMaxTags) return std::nullopt;
    tags.push_back(BookTag{std::string(item.substr(0, at)), *day});
  }
  return tags;
}

// None when an item is malformed or there are more than six; the caller then keeps no samples.
std::optional<std::vector<PlaceSample>> read_samples(std::string_view s) {
  std::vector<PlaceSample> samples;
  for (std::string_view item : split(s, ',')) {
    if (item.empty()) continue;
    size_t at = item.find('@');
    if (at == std::string_view::npos) return std::nullopt;
    auto day = read_u32(item.substr(at + 1));
    if (!day) return std::nullopt;
    // The part before '@' is name/rtt/class with an optional fourth field that must be exactly
    // "x", the failure flag. So "fra/0/0/x@20001" is a failed sample and "ams/4/1@20001" a
    // measured one.
    auto head = split(item.substr(0, at), '/');
    if (head.size() < 3 || head.size() > 4 || head[0].empty()) return std::nullopt;
    auto rtt = read_u32(head[1]);
    auto cls = read_u32(head[2]);
    if (!rtt || !cls || *cls > 9) return std::nullopt;
    if (head.size() == 4 && head[3] != "x") return std::nullopt;
    // A repeated name keeps its first occurrence and is skipped without counting toward the six.
    bool dup = std::any_of(samples.begin(), samples.end(),
                           [&](const PlaceSample& p) { return p.name == head[0]; });
    if (dup) continue;
    // Only a seventh distinct name reaches this check, and it fails the whole sample list.
    if (samples.size() == kMaxSamples) return std::nullopt;
    samples.push_back(PlaceSample{std::string(head[0]), *rtt, static_cast<uint8_t>(*cls),
                                  head.size() == 4, *day});
  }
  return samples;
}

// Pieces with an unknown key, or without ':' as their second character, are ignored. A repeated c,
// l, u, p or f fails the whole line, which parse_book_line turns into the empty line.
std::optional<BookLine> read_e2(std::string_view rest) {
  BookLine line;
  bool seen_c = false, seen_l = false;
  for (std::string_view piece : split(rest, ';')) {
    if (piece.empty()) continue;
    if (piece.size() < 2 || piece[1] != ':') continue;
    std::string_view body = piece.substr(2);
    switch (piece[0]) {
      case 'c': {
        if (seen_c) return std::nullopt;
        seen_c = true;
        auto v = read_verdict(body);
        if (!v) return std::nullopt;
        line.verdict = *v;
        break;
      }
      case 'l': {
        if (seen_l) return std::nullopt;
        seen_l = true;
        auto tags = read_tags(body);
        if (!tags) return std::nullopt;
        line.tags = std::move(*tags);
        break;
      }
      case 'u':
      case 'p':
      case 'f': {
        // The reference binds to whichever optional field the key names, so one path reads all
        // three windows. A second piece with the same key finds the field already set and fails.
        auto& slot = piece[0] == 'u'   ? line.slot_end
                     : piece[0] == 'p' ? line.period_end
                                       : line.defer_until;
        if (slot) return std::nullopt;
        auto v = read_u32(body);
        if (!v) return std::nullopt;
        slot = *v;
        break;
      }
      case 'q': {
        // Once a q piece has given samples, later q pieces are ignored. A q that failed or was
        // empty leaves room for a later one. A bad q only loses the samples, never the rest of the
        // line.
        if (!line.samples.empty()) break;
        auto samples = read_samples(body);
        if (samples) line.samples = std::move(*samples);
        break;
      }
      default:
        break;
    }
  }
  return line;
}

}  // namespace

uint32_t clamp_u32(uint64_t v) { return v > kU32Max ? kU32Max : static_cast<uint32_t>(v); }

bool has_control_char(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // Bytes 128..159 count as controls only in their UTF-8 form, 0xC2 followed by 0x80..0x9F. A
    // lone byte in that range is not reported.
    if (c < 32 || c == 127) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

BookLine empty_book_line() { return BookLine{}; }

BookLine parse_book_line(std::string_view text) {
  // Text over 4096 bytes, an unknown prefix, or any failure inside read_e2 gives the empty line.
  if (text.size() > kMaxLineText) return {};
  if (text.starts_with("e2;")) return read_e2(text.substr(3)).value_or(BookLine{});
  // The "e1" form carries only a verdict. A bad verdict there still returns an empty line rather
  // than failing.
  if (text.starts_with("e1;c:")) {
    BookLine line;
    if (auto v = read_verdict(text.substr(5))) line.verdict = *v;
    return line;
  }
  return {};
}

std::string book_line_text(const BookLine& line) {
  // The comparison uses the defaulted operator==, so only a line equal in every field to the
  // default one writes as "".
  if (line == BookLine{}) return "";
  std::string out = "e2";
  switch (line.verdict.kind) {
    case VerdictKind::G:
      out += fmt::format(";c:g@{}", line.verdict.day);
      break;
    case VerdictKind::H:
      out += fmt::format(";c:h@{}", line.verdict.day);
      break;
    case VerdictKind::B:
      out += fmt::format(";c:b@{}#{}", line.verdict.day, line.verdict.second);
      break;
    case VerdictKind::None:
      break;
  }
  if (!line.tags.empty()) {
    out += ";l:";
    for (size_t i = 0; i < line.tags.size(); ++i) {
      if (i) out += ',';
      out += fmt::format("{}@{}", line.tags[i].name, line.tags[i].day);
    }
  }
  if (line.slot_end) out += fmt::format(";u:{}", *line.slot_end);
  if (line.period_end) out += fmt::format(";p:{}", *line.period_end);
  if (line.defer_until) out += fmt::format(";f:{}", *line.defer_until);
  if (!line.samples.empty()) {
    out += ";q:";
    for (size_t i = 0; i < line.samples.size(); ++i) {
      const auto& s = line.samples[i];
      if (i) out += ',';
      // The failure flag is written as a fourth "/x" field, the form read_samples expects back.
      out += fmt::format("{}/{}/{}{}@{}", s.name, s.rtt, s.class_, s.failed ? "/x" : "", s.day);
    }
  }
  // A line of nothing but empty lists is still the empty line.
  return out == "e2" ? "" : out;
}

uint32_t newest_day(const BookLine& line) {
  uint32_t d = 0;
  if (line.verdict.kind != VerdictKind::None) d = line.verdict.day;
  for (const auto& t : line.tags) d = std::max(d, t.day);
  for (const auto& s : line.samples) d = std::max(d, s.day);
  for (const auto& w : {line.slot_end, line.period_end, line.defer_until}) {
    // Windows are Unix seconds, so they are turned into day numbers first: slot_end 1728000000 /
    // 86400 gives day 20000.
    if (w) d = std::max(d, static_cast<uint32_t>(*w / kDaySeconds));
  }
  return d;
}

bool is_stale(const BookLine& line, uint64_t now) {
  // Any window still ahead of now keeps the line fresh, whatever its dates.
  for (const auto& w : {line.slot_end, line.period_end, line.defer_until}) {
    if (w && now < *w) return false;
  }
  uint32_t today = clamp_u32(now / kDaySeconds);
  // For newest day 20000, a today of 20031 is stale (20030 < 20031) and a today of 20030 is not.
  // The empty line has newest day 0, so it is stale once today passes 30.
  return sat_add(newest_day(line), 30) < today;
}

void put_place_sample(BookLine& line, const PlaceSample& sample) {
  const std::string& n = sample.name;
  if (n.empty() || n.find_first_of("/@,;") != std::string::npos || has_control_char(n)) return;
  // Erase then insert puts the sample first with one entry per name. The resize drops the oldest
  // entries beyond six.
  std::erase_if(line.samples, [&](const PlaceSample& p) { return p.name == n; });
  line.samples.insert(line.samples.begin(), sample);
  if (line.samples.size() > kMaxSamples) line.samples.resize(kMaxSamples);
}

void put_place_mark(BookLine& line, std::string_view name, uint32_t day) {
  // A mark is a failed sample with rtt and class 0. Like any sample, it replaces an earlier
  // measured sample of that name.
  put_place_sample(line, PlaceSample{std::string(name), 0, 0, true, day});
}

WindowLeft budget_window_left(const BookLine& line, uint64_t now) {
  std::optional<uint32_t> end;
  // A g or h verdict keeps the window open at least to the end of its day: day 20000 gives (20000
  // + 1) * 86400 = 1728086400. A later slot_end extends that.
  if (line.verdict.kind == VerdictKind::G || line.verdict.kind == VerdictKind::H) {
    uint32_t day_end = clamp_u32((static_cast<uint64_t>(line.verdict.day) + 1) * kDaySeconds);
    end = line.slot_end ? std::max(day_end, *line.slot_end) : day_end;
  } else {
    end = line.slot_end;
  }
  // With no window, or with now at or past its end, the result is ended with 0 left.
  if (!end) return WindowLeft{0, true};
  uint32_t n = clamp_u32(now);
  if (n >= *end) return WindowLeft{0, true};
  return WindowLeft{*end - n, false};
}

void budget_window(BookLine& line, uint64_t now, uint32_t slot) {
  uint32_t n = clamp_u32(now);
  bool ended = budget_window_left(line, now).ended;
  // slot_end restarts on every call. A new period starts only when the window has ended and no
  // period is still running.
  if (ended && (!line.period_end || n >= *line.period_end)) {
    // A period is 24 slots, capped at one day: slot 600 gives 14400 s, and slot 3600 gives 86400
    // s.
    uint32_t period = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{24} * slot, kDaySeconds));
    line.period_end = sat_add(n, period);
  }
  line.slot_end = sat_add(n, slot);
}

void arm_budget(BookLine& line, uint64_t now, bool open, bool defer) {
  // A one-hour slot is started only if neither slot nor period was ever set. defer_until is set
  // six hours ahead only if unset. Neither is cleared here.
  if (open && !line.slot_end && !line.period_end) budget_window(line, now, 3600);
  if (defer && !line.defer_until) line.defer_until = sat_add(clamp_u32(now), 21600);
}

bool budget_open(const BookLine& line, uint64_t now) {
  if (!budget_window_left(line, now).ended) return true;
  // Even after the window ends, the budget stays open until period_end.
  return line.period_end && clamp_u32(now) < *line.period_end;
}

uint8_t verdict_class(VerdictKind kind, uint32_t day, uint32_t today) {
  switch (kind) {
    case VerdictKind::G:
      return day == today ? 2 : 0;
    case VerdictKind::B:
      // The "b" kind counts only days strictly after today and before today + 8. With today 20000,
      // b@20001..20007 give 1, and b@20000 and b@20008 give 0.
      return today < day && day < sat_add(today, 8) ? 1 : 0;
    case VerdictKind::H:
      return day == today ? 3 : 0;
    case VerdictKind::None:
      return 0;
  }
  return 0;
}

}  // namespace zq::strategy
