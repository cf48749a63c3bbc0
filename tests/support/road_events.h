// A road event sink that records what it is given, and a stand-in for the device and tunnel
// side of the road drain and probe tick that records every datagram it is asked to send.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/roads/road_drain.h"
#include "device/roads/road_event_sink.h"
#include "device/roads/road_probe.h"

namespace zq::device::testing {

class RecordingSink final : public roads::RoadEventSink {
 public:
  void post_road_event(const roads::RoadEvent& e) override {
    std::lock_guard g(mu_);
    events_.push_back(e);
  }
  std::vector<roads::RoadEvent> events() const {
    std::lock_guard g(mu_);
    return events_;
  }
  // Events of one kind.
  std::vector<roads::RoadEvent> of(roads::RoadEventKind kind) const {
    std::vector<roads::RoadEvent> out;
    for (const auto& e : events())
      if (e.kind == static_cast<uint8_t>(kind)) out.push_back(e);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<roads::RoadEvent> events_;
};

struct SentDatagram {
  roads::RoadIndex road = 0;
  uint8_t cls = 0;
  std::vector<uint8_t> bytes;
};

// Every seal writes a datagram whose first byte tells what it is (1 initiation, 4 keepalive,
// 0x43 challenge, 0x50 probe) and whose length is the frame size asked for (challenges) or a
// fixed size; `produce` = false makes the tunnel produce nothing.
class FakeRoadIo : public roads::RoadProbeIo {
 public:
  roads::Nanos at{0};
  uint32_t next_random = 0x01020304;
  bool usable = true;
  bool pending_initiation = false;
  bool produce = true;
  uint32_t mtu = 1420;
  std::optional<roads::PaddingBounds> pad;
  std::optional<uint16_t> p90;
  size_t limit = 65535;
  roads::TunnelView view;
  std::optional<std::array<uint8_t, 4>> own;
  uint64_t probes_received = 0;

  std::vector<SentDatagram> sent;
  std::vector<size_t> challenge_sizes;
  std::vector<uint32_t> tokens;
  std::vector<SocketAddr> followed;
  std::vector<std::vector<uint8_t>> probe_packets;
  int ladder_resets = 0;

  roads::Nanos now() override { return at; }
  uint32_t random_u32() override { return next_random++; }
  std::string_view label() override { return "peer(test)"; }
  bool session_usable() override { return usable; }
  bool initiation_pending() override { return pending_initiation; }
  uint32_t device_mtu() override { return mtu; }
  std::optional<roads::PaddingBounds> padding() override { return pad; }
  std::optional<uint16_t> recent_size_p90() override { return p90; }
  size_t frame_limit() override { return limit; }
  size_t seal_challenge(uint32_t token, size_t size, std::span<uint8_t> out) override {
    challenge_sizes.push_back(size);
    tokens.push_back(token);
    if (!produce || !usable) return 0;
    out[0] = 0x43;
    return size + 32;
  }
  size_t seal_initiation(std::span<uint8_t> out) override {
    if (!produce) return 0;
    out[0] = 1;
    return 148;
  }
  size_t seal_keepalive(std::span<uint8_t> out) override {
    if (!produce) return 0;
    out[0] = 4;
    return 32;
  }
  void send_on_road(roads::RoadIndex road, uint8_t cls, std::span<const uint8_t> d) override {
    sent.push_back(SentDatagram{road, cls, std::vector<uint8_t>(d.begin(), d.end())});
  }
  void follow_road_address(const SocketAddr& a) override { followed.push_back(a); }
  void reset_mtu_ladder() override { ++ladder_resets; }

  roads::TunnelView tunnel_view() override {
    roads::TunnelView v = view;
    v.has_session = v.has_session || usable;
    return v;
  }
  std::optional<std::array<uint8_t, 4>> own_ipv4() override { return own; }
  size_t seal_probe(std::span<const uint8_t> packet, std::span<uint8_t> out) override {
    probe_packets.emplace_back(packet.begin(), packet.end());
    if (!produce || !usable) return 0;
    out[0] = 0x50;
    return packet.size() + 32;
  }
  uint64_t rx_probes() override { return probes_received; }
};

}  // namespace zq::device::testing
