// The memory book: one value line per network key plus the decider's second-stage memo, as the
// text file
//   #quor-memory<TAB>1
//   ~i<TAB>{"s2_day":20000,"s2_n":1}
//   zq<TAB>e2;c:g@20000;q:ams/4/1@20000
// Loading never fails (unusable text is the fresh book, bad lines are skipped one by one, the
// last line of a key wins); update_book answers with a result code and keeps the book within 16
// entries and under 16,385 bytes. A book written by a newer program (version 2 and up) is read
// but never changed or written. Values are stored normalised and never hold a control character,
// so nothing put into a value can break the line structure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "strategy/book_line.h"

namespace zq::strategy {

inline constexpr std::string_view kOwnKey = "zq";
inline constexpr std::string_view kMemoKey = "~i";
inline constexpr size_t kMaxBookEntries = 16;
inline constexpr size_t kMaxBookText = 16385;  // a book's text stays below this after an update
inline constexpr size_t kMaxBookLoad = 65536;
inline constexpr size_t kMaxBookValue = 4096;

struct MemoryBook {
  std::vector<std::pair<std::string, std::string>> entries;  // write order, oldest first
  std::optional<std::string> improve_memo;
  uint32_t version = 1;
  bool newer = false;
  bool operator==(const MemoryBook&) const = default;
};

// update_book's answers.
inline constexpr uint8_t kBookKeyRefused = 0;
inline constexpr uint8_t kBookValueTooLong = 1;
inline constexpr uint8_t kBookNewer = 2;
inline constexpr uint8_t kBookValueUnusable = 3;
inline constexpr uint8_t kBookDone = 255;

MemoryBook load_book(std::string_view text);
std::string book_to_text(const MemoryBook& book);
// now in Unix seconds. Codes 0..3 leave the book unchanged.
uint8_t update_book(MemoryBook& book, std::string_view key, std::string_view value, uint64_t now);
// The "zq" line; empty when absent or stale.
BookLine own_book_line(const MemoryBook& book, uint64_t now);
bool is_book_key(std::string_view key);

}  // namespace zq::strategy
