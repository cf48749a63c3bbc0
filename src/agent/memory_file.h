// The shared handle on the carrier memory file ("carrier.memory" in the state directory). The
// agent's main loop and the carrier runtime's threads share it; its lock orders their writes
// against a wipe. A writer claims a generation once and writes only while the file's generation
// still equals its claim, so a wipe (which raises the generation) stops every older writer. The
// wiped flag says the file counts as empty: a wipe could not remove it; a later write clears it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zq::agent {

inline constexpr const char* kCarrierMemoryFile = "carrier.memory";

struct MemoryFile {
  explicit MemoryFile(std::string file_path) : path(std::move(file_path)) {}
  const std::string path;
  mutable std::mutex mu;
  uint64_t generation = 0;  // guarded by mu; only ever grows
  bool wiped = false;       // guarded by mu
};

// Shared by reference: every holder sees one generation and one flag.
using MemoryFileHandle = std::shared_ptr<MemoryFile>;

// A holder's claim: the handle and the generation it may write under.
struct MemoryClaim {
  MemoryFileHandle file;
  uint64_t generation = 0;
};

// Generation 0, not wiped.
MemoryFileHandle new_memory_file(std::string path);
// A second handle on the same file with the generation read under its lock.
MemoryClaim claim_memory_file(const MemoryFileHandle& file);
// The file's text, or none when it is wiped, absent or unreadable (the error is dropped). The
// lock is held only to read the flag, not across the read.
std::optional<std::string> read_memory_file(const MemoryFile& file);

}  // namespace zq::agent
