// The memory book on disk: the only file code of the strategy. The book is read whole with a
// size cap and replaced whole through the memory writer, so a crash at any moment of a write
// leaves the old book or the new one. Callers that share the file serialise around these calls.
#pragma once

#include <string>
#include <tl/expected.hpp>

#include "strategy/memory_book.h"

namespace zq::strategy {

// More than this is never read into memory; such a file loads as the fresh book.
inline constexpr size_t kMaxBookFile = 1 << 20;

// An absent file is the fresh book. Any other failure (a directory at the path, no permission,
// a read error) is an error, so that no caller writes a fresh book over one it could not read.
tl::expected<MemoryBook, std::string> read_memory_book_file(const std::string& path);
// Refuses a book whose version is above 1: it belongs to a newer program.
tl::expected<void, std::string> write_memory_book_file(const std::string& path,
                                                       const MemoryBook& book);

}  // namespace zq::strategy
