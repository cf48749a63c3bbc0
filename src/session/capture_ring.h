// The capture ring: capture lines held in whole capture sessions (groups), bounded to 4,096 lines
// and 1 MiB. When a push goes past a bound the oldest groups go first; a group that alone
// outgrows the bounds empties the ring and the push answers false, so the recorder stops until
// the next start.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace zq::session {

inline constexpr uint64_t kCaptureMaxLines = 4096;
inline constexpr uint64_t kCaptureMaxBytes = 1'048'576;

// The recorder sees its storage only through these operations.
class CaptureRing {
 public:
  virtual ~CaptureRing() = default;
  // Opens a new group at the newest end with this line. Never trims.
  virtual void push_group(std::string line) = 0;
  // Appends to the newest group (dropped when there is none), then trims; false when the ring had
  // to be emptied.
  virtual bool push_line(std::string line) = 0;
  // Every line, oldest first, each followed by a line feed.
  virtual std::string text() const = 0;
  virtual uint64_t line_count() const = 0;
  virtual uint64_t byte_count() const = 0;
  virtual uint64_t group_count() const = 0;
};

class MemoryCaptureRing final : public CaptureRing {
 public:
  void push_group(std::string line) override;
  bool push_line(std::string line) override;
  std::string text() const override;
  uint64_t line_count() const override { return lines_; }
  uint64_t byte_count() const override { return bytes_; }
  uint64_t group_count() const override { return groups_.size(); }

 private:
  struct Group {
    std::vector<std::string> lines;
    uint64_t bytes = 0;
  };
  std::deque<Group> groups_;
  uint64_t lines_ = 0;
  uint64_t bytes_ = 0;
};

std::unique_ptr<CaptureRing> new_memory_capture_ring();

}  // namespace zq::session
