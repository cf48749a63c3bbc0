// zq-fuzz: strategy
// Outside text as a memory book, then one update with a key and a value taken from the input:
// loading never crashes, the bounds of 16 entries and 16,385 bytes hold after every update, and
// a written book loads back to the same text.
#include "strategy/memory_book.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zq::strategy;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Input: book text, then optionally "\x00" key "\x00" value.
  std::string_view text = in.substr(0, in.find('\0'));
  std::string_view rest = text.size() < in.size() ? in.substr(text.size() + 1) : "";
  std::string_view key = rest.substr(0, rest.find('\0'));
  std::string_view value = key.size() < rest.size() ? rest.substr(key.size() + 1) : "";
  MemoryBook book = load_book(text);
  std::string written = book_to_text(book);
  if (book_to_text(load_book(written)) != written) std::abort();
  uint64_t now = uint64_t{20000} * 86400 + size;
  MemoryBook before = book;
  uint8_t code = update_book(book, key.empty() ? "zq" : key, value, now);
  if (code != kBookDone) {
    if (!(book == before)) std::abort();
    return 0;
  }
  if (book.entries.size() > kMaxBookEntries) std::abort();
  std::string after = book_to_text(book);
  // The cap yields only to the updated entry itself.
  if (after.size() >= kMaxBookText && book.entries.size() > 1) std::abort();
  if (book_to_text(load_book(after)) != after) std::abort();
  return 0;
}
