// Memory book subcommands:
//   book-load FILE                  prints the book as this program would write it
//   book-update FILE KEY VALUE NOW  prints the result code and the new text; the file is
//                                   replaced only when the update is done (code 255)
#include <charconv>
#include <cstdio>
#include <string>

#include "drivers/svcmodel.h"
#include "strategy/memory_book_file.h"

namespace zq::svcmodel {
namespace {

int book_load(const Args& args) {
  if (args.size() != 1) {
    std::fputs("usage: svcmodel book-load FILE\n", stderr);
    return 2;
  }
  auto book = strategy::read_memory_book_file(args[0]);
  if (!book) {
    std::fprintf(stderr, "svcmodel: %s\n", book.error().c_str());
    return 1;
  }
  std::fputs(strategy::book_to_text(*book).c_str(), stdout);
  return 0;
}

int book_update(const Args& args) {
  if (args.size() != 4) {
    std::fputs("usage: svcmodel book-update FILE KEY VALUE NOW\n", stderr);
    return 2;
  }
  const std::string& now_text = args[3];
  uint64_t now = 0;
  auto [end, ec] = std::from_chars(now_text.data(), now_text.data() + now_text.size(), now);
  if (ec != std::errc() || end != now_text.data() + now_text.size()) {
    std::fprintf(stderr, "svcmodel: NOW must be Unix seconds, not %s\n", now_text.c_str());
    return 2;
  }
  auto book = strategy::read_memory_book_file(args[0]);
  if (!book) {
    std::fprintf(stderr, "svcmodel: %s\n", book.error().c_str());
    return 1;
  }
  uint8_t code = strategy::update_book(*book, args[1], args[2], now);
  // The file is replaced before anything is printed, so a crash test sees the write first.
  if (code == strategy::kBookDone) {
    if (auto w = strategy::write_memory_book_file(args[0], *book); !w) {
      std::fprintf(stderr, "svcmodel: %s\n", w.error().c_str());
      return 1;
    }
  }
  std::printf("%u\n%s", code, strategy::book_to_text(*book).c_str());
  return code == strategy::kBookDone ? 0 : 1;
}

const bool book_added = add_subcommands({
    {"book-load", "book-load FILE", book_load},
    {"book-update", "book-update FILE KEY VALUE NOW", book_update},
});

}  // namespace
}  // namespace zq::svcmodel
