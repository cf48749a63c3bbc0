/*
 * Holds capture lines in memory as groups, each with its lines and a byte total counting one line
 * feed per line; the ring-wide totals change with every push and pop, so trimming subtracts whole
 * groups and text() reserves its exact size.
 */
#include "session/capture_ring.h"

namespace zq::session {

void MemoryCaptureRing::push_group(std::string line) {
  Group g;
  g.bytes = line.size() + 1;
  g.lines.push_back(std::move(line));
  lines_ += 1;
  bytes_ += g.bytes;
  groups_.push_back(std::move(g));
}

bool MemoryCaptureRing::push_line(std::string line) {
  if (groups_.empty()) return true;
  Group& g = groups_.back();
  const uint64_t size = line.size() + 1;
  g.lines.push_back(std::move(line));
  g.bytes += size;
  lines_ += 1;
  bytes_ += size;
  while (lines_ > kCaptureMaxLines || bytes_ > kCaptureMaxBytes) {
    // A sole group over a bound cannot be trimmed any further, so the whole ring empties.
    if (groups_.size() <= 1) {
      groups_.clear();
      lines_ = 0;
      bytes_ = 0;
      return false;
    }
    lines_ -= groups_.front().lines.size();
    bytes_ -= groups_.front().bytes;
    groups_.pop_front();
  }
  return true;
}

std::string MemoryCaptureRing::text() const {
  std::string out;
  out.reserve(bytes_);
  for (const auto& g : groups_) {
    for (const auto& l : g.lines) {
      out += l;
      out += '\n';
    }
  }
  return out;
}

std::unique_ptr<CaptureRing> new_memory_capture_ring() {
  return std::make_unique<MemoryCaptureRing>();
}

}  // namespace zq::session
