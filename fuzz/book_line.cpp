// zq-fuzz: strategy
// Outside text as a memory line: reading never crashes, and what is written reads back to the
// same line and the same text.
#include "strategy/book_line.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace zq::strategy;
  BookLine line = parse_book_line(text);
  std::string once = book_line_text(line);
  BookLine again = parse_book_line(once);
  if (book_line_text(again) != once) std::abort();
  if (line.tags.size() > kMaxTags || line.samples.size() > kMaxSamples) std::abort();
  (void)is_stale(line, size * 86400);
  (void)budget_open(line, size * 1000);
  return 0;
}
