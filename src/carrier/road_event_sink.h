// The road sets' way back to the carrier driver: each road event becomes a `RoadEventCommand` on
// the runtime's command channel.
#pragma once

#include <mutex>

#include "carrier/command_channel.h"
#include "device/roads/road_event_sink.h"

namespace zq::carrier {

class ChannelRoadEventSink final : public device::roads::RoadEventSink {
 public:
  explicit ChannelRoadEventSink(CommandSender sender) : sender_(std::move(sender)) {}

  // Called by the device's threads under a peer's lock: takes only this sink's mutex (and the
  // channel's short queue lock), never waits on the driver, and drops the event silently once
  // the driver is gone.
  void post_road_event(const device::roads::RoadEvent& event) override {
    std::lock_guard g(mu_);
    (void)sender_.send(RoadEventCommand{event});
  }

 private:
  std::mutex mu_;
  CommandSender sender_;
};

}  // namespace zq::carrier
