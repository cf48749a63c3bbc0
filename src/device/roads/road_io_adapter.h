// The carrier runtime's handle on one peer's roads: it attaches the runtime's road list, reports
// which roads opened, failed or vanished, runs the peer's probe tick and reads the road status.
// The runtime holds one per exit peer; tests drive it through a stand-in carrier.
//
// Every operation but the loopback-address query takes the device's read side through the gate,
// finds the session peer by the adapter's key and holds that peer's lock for its work; none waits
// on the network. Without the peer, or (for all but the attach) without a road set, an operation
// does nothing and answers none. The runtime must not call in while it holds the mutex its sink
// takes: the device posts events under the peer's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>

#include "base/socket_address.h"
#include "crypto/crypto.h"
#include "device/roads/road_event_sink.h"
#include "device/roads/road_list.h"
#include "device/roads/road_set.h"

namespace zq::device {

class Device;
class DeviceIo;

// What the runtime learned of one road's open: its loopback end, or none when it failed.
struct RoadOutcome {
  uint64_t id = 0;
  std::optional<SocketAddr> address;
};

// Why an attach left the peer's roads as they were: the device has no peer with the adapter's
// key, or no row became a road (`unknown` rows were placeholders, `unusable` ones were refused
// for another reason).
struct AttachError {
  enum class Kind : uint8_t { NoPeer, NoRoad };
  Kind kind = Kind::NoPeer;
  uint16_t unknown = 0;
  uint16_t unusable = 0;
  static AttachError no_peer() { return {}; }
  static AttachError no_road(uint16_t unknown, uint16_t unusable) {
    return {Kind::NoRoad, unknown, unusable};
  }
  bool operator==(const AttachError&) const = default;
};
// "NoPeer", or "NoRoad { unknown: 1, unusable: 2 }".
std::string attach_error_debug(const AttachError& e);

using AttachResult = tl::expected<void, AttachError>;

// The snapshot's two tunnel fields: handshaken when a road has been answered or the tunnel
// knows its handshake time; the post-quantum byte `pq` shows once handshaken, or before when it
// is 3 (unsupported), else the status keeps 255.
void fill_tunnel_fields(roads::RoadStatus& status, bool road_answered, bool handshake_time_known,
                        uint8_t pq);

class RoadIoAdapter {
 public:
  // `io` carries the sends of the drain and the probe tick (the carrier's threads pass the
  // kernel's, kernel_io()).
  RoadIoAdapter(Device& device, const crypto::Key& public_key, DeviceIo& io);

  // Builds the peer's road set from the list (at most 8 roads), replacing any it had. A peer
  // without an endpoint takes the first udp road's address as its endpoint. With no road from
  // the list, the peer keeps what it had.
  AttachResult attach_roads(std::span<const roads::HopEndpoint> rows,
                            const roads::RoadSetOptions& options,
                            std::shared_ptr<roads::RoadEventSink> sink);
  void adapter_report_road_outcomes(std::span<const RoadOutcome> outcomes);
  void adapter_road_opened_or_failed(uint64_t id, bool failed);
  // The delay until the set wants its next probe tick.
  std::optional<roads::Nanos> adapter_probe_tick();
  // The road status with what the tunnel knows: `handshake_known` when a road of the set has
  // been answered or the tunnel has a session, and `tunnel_state` the tunnel's post-quantum
  // byte once handshaken (or when it is 3, unsupported), else 255.
  std::optional<roads::RoadStatus> adapter_road_snapshot();
  void adapter_detach_roads();
  void adapter_replace_road_list(std::span<const roads::HopEndpoint> rows);
  // 127.0.0.1 with the device's UDP listen port: where the runtime hands datagrams in.
  SocketAddr adapter_device_loopback_addr();
  void adapter_set_probe_target(const roads::ProbeAddresses& target);

  const crypto::Key& public_key() const { return key_; }

 private:
  Device& device_;
  crypto::Key key_;
  DeviceIo* io_;
};

}  // namespace zq::device
