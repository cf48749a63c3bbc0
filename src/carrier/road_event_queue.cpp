#include "carrier/road_event_queue.h"

namespace zq::carrier {

void RoadEventQueue::push(uint16_t code) {
  std::lock_guard g(mu_);
  if (codes_.size() >= kCapacity) {
    codes_.pop_front();
    ++dropped_;
  }
  codes_.push_back(code);
}

std::vector<uint16_t> RoadEventQueue::drain() {
  std::vector<uint16_t> out;
  std::lock_guard g(mu_);
  while (!codes_.empty()) {
    const uint16_t code = codes_.front();
    codes_.pop_front();
    if (road_code_kind(code) == static_cast<uint8_t>(RoadCode::End)) break;
    out.push_back(code);
  }
  return out;
}

uint64_t RoadEventQueue::dropped() const {
  std::lock_guard g(mu_);
  return dropped_;
}

}  // namespace zq::carrier
