#include "base/record_ring.h"

#include <algorithm>
#include <vector>

namespace zq {

RecordRing& RecordRing::process() {
  // Never destroyed: threads still pushing while the process exits must not find it gone.
  static RecordRing* ring = new RecordRing();
  return *ring;
}

void record_ring_push(RecordRing& ring, RoadOutcomeRecord record) {
  std::lock_guard<std::mutex> lock(ring.mu_);
  if (ring.records_.size() >= kRecordRingCapacity) ring.records_.pop_front();
  ring.records_.push_back(std::move(record));
  ++ring.total_;
}

uint32_t record_ring_read_since(RecordRing& ring, uint64_t& cursor,
                                const std::function<void(const RoadOutcomeRecord&)>& callback) {
  const uint64_t old = cursor;
  uint64_t start = 0;
  std::vector<RoadOutcomeRecord> copies;
  {
    std::lock_guard<std::mutex> lock(ring.mu_);
    const uint64_t first = ring.total_ - ring.records_.size();
    start = std::max(old, first);
    if (start < ring.total_)
      copies.assign(ring.records_.begin() + static_cast<ptrdiff_t>(start - first),
                    ring.records_.end());
    cursor = ring.total_;
  }
  for (const auto& r : copies) callback(r);
  // A cursor beyond the total missed nothing: it is only pulled back.
  const uint64_t missed = start > old ? start - old : 0;
  return static_cast<uint32_t>(std::min<uint64_t>(missed, UINT32_MAX));
}

uint64_t record_ring_total(RecordRing& ring) {
  std::lock_guard<std::mutex> lock(ring.mu_);
  return ring.total_;
}

}  // namespace zq
