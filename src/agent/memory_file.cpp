/*
 * Makes the shared carrier-memory handle, hands out generation claims read under its lock, and
 * reads the file's text unless it is marked wiped.
 */
#include "agent/memory_file.h"

#include "base/file_read.h"

namespace zq::agent {

MemoryFileHandle new_memory_file(std::string path) {
  return std::make_shared<MemoryFile>(std::move(path));
}

MemoryClaim claim_memory_file(const MemoryFileHandle& file) {
  const std::lock_guard lock(file->mu);
  return MemoryClaim{file, file->generation};
}

std::optional<std::string> read_memory_file(const MemoryFile& file) {
  {
    const std::lock_guard lock(file.mu);
    if (file.wiped) return std::nullopt;
  }
  // The flag can change once the lock drops; the file itself is read without holding it.
  auto text = read_file_if_exists(file.path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace zq::agent
