/*
 * Loads, updates and writes the memory book. load_book accepts three forms: a legacy JSON object,
 * a bare value kept under the own key, and the tab-separated line format with a header. Each value
 * passes through parse_book_line and book_line_text before it is kept, so stored text is the
 * normalised rendering; the memo goes through the S2Half reader and writer instead. update_book
 * replaces one entry, drops stale ones and evicts the oldest until the limits hold.
 */
#include "strategy/memory_book.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "strategy/improve_doc.h"

namespace zq::strategy {
namespace {

constexpr std::string_view kHeader = "#quor-memory\t";

// A value as stored; none when its rendering may not go into the file. Text that is not UTF-8 is
// refused like a control character: the file must stay one line per entry of valid text.
std::optional<std::string> render_value(std::string_view value) {
  std::string r = book_line_text(parse_book_line(trim(value)));
  if (has_control_char(r) || !is_valid_utf8(r)) return std::nullopt;
  return r;
}

void put_entry(MemoryBook& book, std::string_view key, const std::string& rendering) {
  // Any earlier entry of the key is removed and the new one appended, so an updated key becomes
  // the newest; an empty rendering only deletes.
  std::erase_if(book.entries, [&](const auto& e) { return e.first == key; });
  if (!rendering.empty()) book.entries.emplace_back(std::string(key), rendering);
}

std::optional<std::string> memo_text(std::string_view value) {
  // An unreadable memo becomes an empty half, which writes "{}" and so removes the memo.
  std::string t = s2_half_json(parse_s2_half(trim(value)).value_or(S2Half{}));
  if (t == "{}") return std::nullopt;
  return t;
}

void load_legacy(MemoryBook& book, std::string_view text) {
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return;
  const json::Json* members = &*doc;
  if (auto it = doc->find("byNetworkType"); it != doc->end() && it->is_object()) members = &*it;
  std::vector<std::tuple<uint32_t, std::string, std::string>> kept;
  for (auto it = members->begin(); it != members->end(); ++it) {
    const std::string& key = it.key();
    if (!is_book_key(key) || key == kMemoKey || !it->is_string()) continue;
    BookLine line = parse_book_line(trim(it->get_ref<const std::string&>()));
    std::string r = book_line_text(line);
    if (r.empty() || has_control_char(r) || !is_valid_utf8(r)) continue;
    kept.emplace_back(newest_day(line), key, std::move(r));
  }
  // Sorted by newest_day, then key, so older lines come first as the entries order requires.
  std::sort(kept.begin(), kept.end());
  // nlohmann keeps a repeated member once; keys are unique here.
  for (auto& [day, key, value] : kept) book.entries.emplace_back(std::move(key), std::move(value));
}

void load_line(MemoryBook& book, std::string_view line) {
  size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return;
  std::string_view key = line.substr(0, tab);
  std::string_view value = line.substr(tab + 1);
  if (!is_book_key(key)) return;
  if (key == kMemoKey) {
    book.improve_memo = memo_text(value);
    return;
  }
  std::string r = book_line_text(parse_book_line(trim(value)));
  // The earlier line of the key goes even when this one does not render, so a later bad line also
  // drops the key.
  std::erase_if(book.entries, [&](const auto& e) { return e.first == key; });
  if (!r.empty() && !has_control_char(r) && is_valid_utf8(r)) book.entries.emplace_back(key, r);
}

size_t text_size(const MemoryBook& book) {
  // Counts exactly what book_to_text writes: header, version digits and newline, then key, tab,
  // value and newline per line.
  size_t n = kHeader.size() + fmt::formatted_size("{}", book.version) + 1;
  if (book.improve_memo) n += kMemoKey.size() + 1 + book.improve_memo->size() + 1;
  for (const auto& [k, v] : book.entries) n += k.size() + 1 + v.size() + 1;
  return n;
}

}  // namespace

bool is_book_key(std::string_view key) {
  if (key == kMemoKey) return true;
  if (key.empty() || key.size() > 48) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
}

MemoryBook load_book(std::string_view text) {
  MemoryBook book;
  text = trim_start(text);
  if (text.empty() || text.size() > kMaxBookLoad) return book;
  if (text.front() == '{') {
    load_legacy(book, text);
    return book;
  }
  if (text.starts_with("e1;") || text.starts_with("e2;")) {
    if (auto r = render_value(text)) put_entry(book, kOwnKey, *r);
    return book;
  }
  bool first = true;
  size_t start = 0;
  // The <= reads a last line without a newline; after a trailing newline the extra empty line has
  // no tab and is skipped.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first && line.starts_with(kHeader)) {
      std::string_view v = trim(line.substr(kHeader.size()));
      uint64_t n = 0;
      // Up to ten digits, non-zero and within 32 bits: "0" or "4294967296" fall back to version 1.
      bool ok = !v.empty() && v.size() <= 10 &&
                std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (ok) {
        for (char c : v) n = n * 10 + static_cast<uint64_t>(c - '0');
        ok = n <= UINT32_MAX && n != 0;
      }
      book.version = ok ? static_cast<uint32_t>(n) : 1;
      book.newer = book.version >= 2;
    } else {
      load_line(book, line);
    }
    first = false;
    start = end + 1;
  }
  return book;
}

std::string book_to_text(const MemoryBook& book) {
  std::string out;
  out.reserve(text_size(book));
  out += kHeader;
  out += fmt::format("{}\n", book.version);
  if (book.improve_memo) {
    out += kMemoKey;
    out += '\t';
    out += *book.improve_memo;
    out += '\n';
  }
  for (const auto& [k, v] : book.entries) {
    out += k;
    out += '\t';
    out += v;
    out += '\n';
  }
  return out;
}

uint8_t update_book(MemoryBook& book, std::string_view key, std::string_view value, uint64_t now) {
  // Checked first, so a newer book is never changed whatever the key or value.
  if (book.version > 1) return kBookNewer;
  if (!is_book_key(key)) return kBookKeyRefused;
  if (value.size() > kMaxBookValue) return kBookValueTooLong;
  if (key == kMemoKey) {
    book.improve_memo = memo_text(value);
  } else {
    auto r = render_value(value);
    if (!r) return kBookValueUnusable;
    put_entry(book, key, *r);
  }
  // The key just written is exempt, even when its own line is stale.
  std::erase_if(book.entries, [&](const auto& e) {
    return e.first != key && is_stale(parse_book_line(e.second), now);
  });
  size_t size = text_size(book);
  // Oldest other entries go first, each subtracting its key, value, tab and newline; the loop
  // stops when only the key's entry is left.
  while (book.entries.size() > kMaxBookEntries || size >= kMaxBookText) {
    auto it = std::find_if(book.entries.begin(), book.entries.end(),
                           [&](const auto& e) { return e.first != key; });
    if (it == book.entries.end()) break;
    size -= it->first.size() + it->second.size() + 2;
    book.entries.erase(it);
  }
  return kBookDone;
}

BookLine own_book_line(const MemoryBook& book, uint64_t now) {
  for (const auto& [k, v] : book.entries) {
    if (k != kOwnKey) continue;
    BookLine line = parse_book_line(v);
    // put_entry and load_line keep one entry per key, so the first match is the only one.
    return is_stale(line, now) ? BookLine{} : line;
  }
  return {};
}

}  // namespace zq::strategy
