// The driver's view of the exit peer's roads: the road adapter's operations it calls, behind an
// interface so that the driver can be stepped by hand against a fake in tests. The device's
// implementation keeps the device alive for as long as the runtime holds it.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "carrier/road_snapshot.h"
#include "device/record/device.h"
#include "device/roads/road_io_adapter.h"

namespace zq::carrier {

class DriverAdapter {
 public:
  virtual ~DriverAdapter() = default;
  virtual void report_road_outcomes(std::span<const device::RoadOutcome> outcomes) = 0;
  virtual void road_opened_or_failed(uint64_t id, bool failed) = 0;
  virtual std::optional<std::chrono::nanoseconds> probe_tick() = 0;
  virtual std::optional<RoadSnapshot> road_snapshot() = 0;
  virtual void detach_roads() = 0;
  virtual void replace_road_list(std::span<const device::roads::HopEndpoint> rows) = 0;
  virtual SocketAddr device_loopback_addr() = 0;
};

class DeviceRoadAdapter final : public DriverAdapter {
 public:
  DeviceRoadAdapter(std::shared_ptr<device::Device> device, const crypto::Key& key,
                    device::DeviceIo& io)
      : device_(std::move(device)), adapter_(*device_, key, io) {}

  device::RoadIoAdapter& road_io() { return adapter_; }

  void report_road_outcomes(std::span<const device::RoadOutcome> outcomes) override {
    adapter_.adapter_report_road_outcomes(outcomes);
  }
  void road_opened_or_failed(uint64_t id, bool failed) override {
    adapter_.adapter_road_opened_or_failed(id, failed);
  }
  std::optional<std::chrono::nanoseconds> probe_tick() override {
    return adapter_.adapter_probe_tick();
  }
  std::optional<RoadSnapshot> road_snapshot() override {
    auto s = adapter_.adapter_road_snapshot();
    if (!s) return std::nullopt;
    return read_road_snapshot(*s);
  }
  void detach_roads() override { adapter_.adapter_detach_roads(); }
  void replace_road_list(std::span<const device::roads::HopEndpoint> rows) override {
    adapter_.adapter_replace_road_list(rows);
  }
  SocketAddr device_loopback_addr() override { return adapter_.adapter_device_loopback_addr(); }

 private:
  std::shared_ptr<device::Device> device_;
  device::RoadIoAdapter adapter_;
};

}  // namespace zq::carrier
