// The readers of what reaches the vantage from outside (the catalog file, ".budget", sweep file
// names, the children's output) and the texts it writes back.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <map>
#include <utility>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "engine/report_records.h"
#include "tools/probe.h"
#include "tools/probe_hop.h"
#include "tools/vantage.h"

namespace zq::tools {

namespace {

// Catalog ids must be non-empty and made only of ASCII letters, digits and '-'; other ids are
// skipped.
bool is_plain_id(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool string_member_is(const json::Json& obj, std::string_view key, std::string_view want) {
  const auto v = json::get_string(obj, key);
  return v && *v == want;
}

// The whole word must be an unsigned decimal: a sign, a space, a trailing character, an empty word
// or a value past uint64 gives nullopt.
std::optional<uint64_t> whole_number(std::string_view word) {
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return v;
}

// Splits on runs of ASCII whitespace and never yields an empty word; all-blank text gives no
// words.
std::vector<std::string_view> split_blank(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !is_ascii_space(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Keeps empty parts: "a,,b" gives "a", "", "b" and "" gives one empty part. At the last part the
// length is npos, which takes the rest.
std::vector<std::string_view> split_at(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// The inverse of verdict_word over the four verdicts; any other word gives nullopt.
std::optional<ProbeVerdict> verdict_of_word(std::string_view word) {
  for (ProbeVerdict v : {ProbeVerdict::Works, ProbeVerdict::BlockedHandshake,
                         ProbeVerdict::BlockedAfterHandshake, ProbeVerdict::Unreachable})
    if (verdict_word(v) == word) return v;
  return std::nullopt;
}

// "shadow road=<road> verdict=<word> obs=<none|entries>" and nothing after it.
std::optional<std::string> rerender_shadow(std::string_view line) {
  // Exactly one space between words: a doubled space makes an empty word and the count no longer
  // matches, so the line is rejected.
  const auto words = split_at(line, ' ');
  if (words.size() != 4 || words[0] != "shadow") return std::nullopt;
  if (words[1].substr(0, 5) != "road=" || words[2].substr(0, 8) != "verdict=" ||
      words[3].substr(0, 4) != "obs=")
    return std::nullopt;
  const std::string_view road = words[1].substr(5);
  if (road != "udp" && road != "tcp") return std::nullopt;
  const auto verdict = verdict_of_word(words[2].substr(8));
  if (!verdict) return std::nullopt;
  const std::string_view obs = words[3].substr(4);
  // Keyed as the probe orders them: by outcome word, "agree" before "differ".
  std::map<std::pair<std::string_view, bool>, ShadowEntry> entries;
  if (obs != "none") {
    // Each entry is "<outcome>:<agree|differ>:<count>", e.g. "timeout:agree:3" when "timeout" is
    // in kReachOutcomeNames.
    for (std::string_view entry : split_at(obs, ',')) {
      const auto fields = split_at(entry, ':');
      if (fields.size() != 3) return std::nullopt;
      const auto& names = engine::kReachOutcomeNames;
      const auto name = std::find(names.begin(), names.end(), fields[0]);
      if (name == names.end()) return std::nullopt;
      if (fields[1] != "agree" && fields[1] != "differ") return std::nullopt;
      const auto count = whole_number(fields[2]);
      // Counts must lie between 1 and UINT32_MAX to fit ShadowEntry.
      if (!count || *count == 0 || *count > UINT32_MAX) return std::nullopt;
      const bool agree = fields[1] == "agree";
      // The outcome is stored as its index in kReachOutcomeNames. A repeated outcome and side
      // overwrites the earlier entry, so the last one wins.
      entries[{*name, !agree}] = ShadowEntry{static_cast<uint8_t>(name - names.begin()), agree,
                                             static_cast<uint32_t>(*count)};
    }
  }
  std::vector<ShadowEntry> list;
  for (const auto& [key, e] : entries) list.push_back(e);
  // The line is rebuilt by shadow_line, not copied, so what is passed on is always in its
  // canonical form.
  return shadow_line(road, *verdict, list);
}

}  // namespace

tl::expected<std::vector<std::string>, std::string> catalog_nodes(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return tl::make_unexpected(std::string("--catalog is not JSON"));
  std::vector<std::string> nodes;
  // A missing or ill-shaped "locations" counts as no exits and falls through to the empty-list
  // error.
  const json::Json* locations = doc->is_object() ? json::first_member(*doc, "locations") : nullptr;
  if (locations != nullptr && locations->is_array()) {
    for (const json::Json& loc : *locations) {
      const json::Json* list = loc.is_object() ? json::first_member(loc, "nodes") : nullptr;
      if (list == nullptr || !list->is_array()) continue;
      for (const json::Json& node : *list) {
        // Only object nodes whose "role" is "exit" and whose "status" is "live" count; anything
        // else, including a missing member, skips the node.
        if (!node.is_object() || !string_member_is(node, "role", "exit") ||
            !string_member_is(node, "status", "live"))
          continue;
        auto id = json::get_string(node, "id");
        if (id && is_plain_id(*id)) nodes.push_back(std::move(*id));
      }
    }
  }
  if (nodes.empty())
    return tl::make_unexpected(
        std::string("--catalog lists no live exit (the public view has no nodes[]; see "
                    "vantage-seed-catalog.sh)"));
  // Sorted and then deduplicated, so an id listed under several locations appears once.
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  return nodes;
}

// Takes the first two whole numbers in the text and skips other words. Example: "19700 42" with
// today 19700 gives 42; if the day differs, or fewer than two numbers are found, the count is 0.
uint32_t budget_count_of(std::string_view text, uint64_t today) {
  std::vector<uint64_t> numbers;
  for (std::string_view word : split_blank(text)) {
    if (auto n = whole_number(word)) numbers.push_back(*n);
    if (numbers.size() == 2) break;
  }
  if (numbers.size() < 2 || numbers[0] != today) return 0;
  // Clamped so a huge stored count saturates instead of wrapping.
  return static_cast<uint32_t>(std::min<uint64_t>(numbers[1], UINT32_MAX));
}

// Compact UTC stamp with no separators: 0 gives "19700101T000000Z".
std::string sweep_stamp(int64_t unix_secs) {
  const time_t t = static_cast<time_t>(unix_secs);
  struct tm tm {};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<int64_t> sweep_file_time(std::string_view name) {
  constexpr std::string_view kPrefix = "sweep-", kSuffix = ".jsonl";
  // "sweep-" plus the 16-character stamp plus ".jsonl" is exactly 28 characters; any other length
  // is not a sweep file.
  if (name.size() != kPrefix.size() + 16 + kSuffix.size()) return std::nullopt;
  if (name.substr(0, kPrefix.size()) != kPrefix || name.substr(kPrefix.size() + 16) != kSuffix)
    return std::nullopt;
  const std::string_view s = name.substr(kPrefix.size(), 16);
  if (s[8] != 'T' || s[15] != 'Z') return std::nullopt;
  // Reads a fixed run of ASCII digits; at most four digits, so the int cannot overflow.
  auto field = [&](size_t at, size_t len) -> std::optional<int> {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  const auto year = field(0, 4), month = field(4, 2), day = field(6, 2), hour = field(9, 2),
             minute = field(11, 2), second = field(13, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  struct tm tm {};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  // The inverse of sweep_stamp: "sweep-" + sweep_stamp(t) + ".jsonl" gives back t.
  return static_cast<int64_t>(timegm(&tm));
}

std::optional<std::string> shadow_of_output(std::string_view output) {
  std::vector<std::string_view> lines = split_at(output, '\n');
  // Searches from the end, so the child's last "shadow" line decides; if that line does not parse,
  // the result is nullopt and earlier lines are not tried.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = *it;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t space = line.find(' ');
    // With no space, the whole line is compared, so a bare "shadow" matches here and is then
    // rejected by rerender_shadow.
    if (line.substr(0, space) != "shadow") continue;
    return rerender_shadow(line);
  }
  return std::nullopt;
}

std::optional<ChildVerdict> verdict_of_output(std::string_view output, std::string_view node,
                                              std::string_view road) {
  std::string_view text = output;
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const size_t nl = text.rfind('\n');
  const std::string_view line = trim(nl == std::string_view::npos ? text : text.substr(nl + 1));
  auto doc = json::parse(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto schema = json::get_uint(*doc, "schema");
  // Only schema 1 is accepted, and the node and road must match the ones probed, so a line about
  // some other probe is ignored.
  if (!schema || *schema != 1) return std::nullopt;
  if (!string_member_is(*doc, "node", node) || !string_member_is(*doc, "road", road))
    return std::nullopt;
  auto word = json::get_string(*doc, "verdict");
  if (!word) return std::nullopt;
  // A missing "bytes_down" counts as 0 and so as bucket 0.
  const uint64_t bytes = json::get_uint(*doc, "bytes_down").value_or(0);
  return ChildVerdict{std::string(line), std::move(*word), kib_bucket(bytes)};
}

// Keeps at most 16 plain words as a short summary. Example: "Error: connection refused
// (errno=111)" gives "Error connection refused": "errno=111" still holds '=' and digits once its
// edges are stripped, so it is dropped.
std::string stderr_summary(std::string_view line) {
  std::string text;
  size_t kept = 0;
  for (std::string_view word : split_blank(line)) {
    auto alnum = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    while (!word.empty() && !alnum(word.front())) word.remove_prefix(1);
    while (!word.empty() && !alnum(word.back())) word.remove_suffix(1);
    // After non-alphanumeric edges are stripped, a word must be 2 to 12 characters long and all
    // lowercase, with an optional leading capital.
    if (word.size() < 2 || word.size() > 12) continue;
    const size_t from = word.front() >= 'A' && word.front() <= 'Z' ? 1 : 0;
    if (!std::all_of(word.begin() + static_cast<std::ptrdiff_t>(from), word.end(),
                     [](char c) { return c >= 'a' && c <= 'z'; }))
      continue;
    if (!text.empty()) text += ' ';
    text.append(word);
    if (++kept == 16) break;
  }
  return text;
}

}  // namespace zq::tools
