/*
 * Connects a peer's road set to the running device. Each entry point first syncs the set with a
 * fresh view of the peer's tunnel, on the set's own clock. It then feeds the set one event (a
 * datagram, a probe reply, unsent data or a flag) and drains the actions the set queued through
 * PeerRoadIo. PeerRoadIo seals challenges, initiations, keepalives and probes through the tunnel
 * and sends them to a road's target, which road_send_target picks from the road's spec. The send
 * path asks choose_road_send_path for each datagram's road and take_duplicate_target for the
 * second copy that the same poll decided on. Installing a set stamps the creation time road_clock
 * counts from, and detaching it posts close events for live stream roads.
 */
#include "device/roads/peer_roads.h"

#include <mutex>
#include <shared_mutex>

#include "base/random.h"
#include "device/io/batched_send.h"
#include "device/peers/endpoint.h"
#include "device/peers/peer.h"
#include "device/record/default_socket.h"
#include "device/record/device.h"
#include "device/roads/road_accounting.h"
#include "device/roads/road_drain.h"
#include "device/roads/road_list.h"
#include "device/roads/road_probe.h"
#include "device/roads/road_step.h"
#include "device/rotation/flow_record.h"
#include "device/rotation/rotation_execute.h"

namespace zq::device {

std::optional<SendTarget> road_send_target(Device& d, Peer& peer,
                                           const std::optional<roads::RoadSpec>& road,
                                           RotationClass cls, DeviceIo& io, BootTime now,
                                           DialRandom& random) {
  // A missing spec (an index beyond the list) or one without a valid address falls back to the
  // peer's current endpoint on the default socket; with no endpoint there is no target at all.
  if (!road || !road->address.valid()) {
    // A slot beyond the list has no address of its own: the endpoint stands in.
    auto endpoint = peer.endpoint.read();
    if (!endpoint) return std::nullopt;
    return default_send_target(d, peer, *endpoint);
  }
  const SocketAddr address = roads::plain_road_address(road->address);
  const bool v6 = address.is_v6();
  // Carrier kinds never rotate: they always take the default socket to the road's plain address.
  if (road->kind != roads::RoadKind::Udp) return default_send_target(d, peer, address);
  const auto endpoint = peer.endpoint.read();
  // Only a udp road whose family and IP match the endpoint rotates, and rotation is handed the
  // endpoint rather than the road's address, so the road's port plays no part here; any other udp
  // road gets the default socket to its own address.
  if (endpoint && endpoint->is_v6() == v6 && endpoint->ip() == address.ip())
    return rotation_execute(d, peer, cls, *endpoint, io, now, random);
  return default_send_target(d, peer, address);
}

namespace {

using roads::RoadIndex;
using roads::RoadSet;

// Turns a road index into the spec road_send_target reads; an invalid index gives none, which
// there means the endpoint fallback.
std::optional<roads::RoadSpec> spec_of(const RoadSet& s, RoadIndex r) {
  if (!s.valid(r)) return std::nullopt;
  const roads::Road& road = s.road(r);
  roads::RoadSpec spec;
  spec.kind = road.kind;
  // A carrier road's datagrams go to the runtime's loopback end once the road has opened.
  const auto& runtime = s.runtime_addresses[r];
  // Udp roads, and stream roads that have no runtime address yet, keep their configured address.
  spec.address = runtime && road.is_stream() ? roads::plain_road_address(*runtime) : road.address;
  spec.id = road.id;
  spec.relay = road.relay;
  return spec;
}

// Maps the class byte of a queued road action; every value besides 0, 1 and 3 becomes Other.
DatagramClass class_from_byte(uint8_t cls) {
  switch (cls) {
    case 0:
      return DatagramClass::Initiation;
    case 1:
      return DatagramClass::Response;
    case 3:
      return DatagramClass::BatchData;
    default:
      return DatagramClass::Other;
  }
}

std::optional<SendTarget> target_of(Device& d, Peer& peer, RoadIndex r, DatagramClass cls,
                                    DeviceIo& io, BootTime now) {
  // Dial randomness is built from the I/O object on each call, so every target lookup draws from
  // it afresh.
  IoDialRandom random(io);
  return road_send_target(d, peer, spec_of(*peer.roads, r), rotation_class_of(cls), io, now,
                          random);
}

// A sealed datagram's length, moved to the start of `out` when the tunnel wrote it elsewhere.
size_t produced(const tunnel::TunnelResult& r, std::span<uint8_t> out) {
  // Zero stands for no datagram: the result is not a send, is empty, or would not fit in `out`.
  if (!r.is_send() || r.data.empty() || r.data.size() > out.size()) return 0;
  // memmove because the sealed bytes and `out` may overlap.
  if (r.data.data() != out.data()) std::memmove(out.data(), r.data.data(), r.data.size());
  return r.data.size();
}

// The device side of the drain and the probe tick for one peer (its lock held).
class PeerRoadIo final : public roads::RoadProbeIo {
 public:
  // Holds only references; each drain or tick builds one on the stack for a single call, so it
  // must not outlive that call.
  PeerRoadIo(Device& d, Peer& peer, DeviceIo& io) : d_(d), peer_(peer), io_(io) {}

  // Every clock read asks the I/O object afresh, so a long drain sees time move; the BootTime its
  // callers receive is not used.
  roads::Nanos now() override { return road_clock(*peer_.roads, io_.now()); }
  uint32_t random_u32() override { return zq::random_u32(); }
  std::string_view label() override { return peer_.log_name(); }
  bool session_usable() override { return tunnel_view().usable(); }
  bool initiation_pending() override { return tunnel_view().initiation_pending; }
  uint32_t device_mtu() override {
    // The device MTU is stored in 64 bits; values above UINT32_MAX clamp instead of wrapping.
    const uint64_t m = d_.mtu->load(std::memory_order_relaxed);
    return m > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(m);
  }
  std::optional<roads::PaddingBounds> padding() override {
    const tunnel::PaddingRange& p = peer_.tunnel->padding();
    // Disabled padding is reported as none, not as a zero range.
    if (!p.enabled) return std::nullopt;
    return roads::PaddingBounds{p.min, p.max};
  }
  std::optional<uint16_t> recent_size_p90() override {
    const tunnel::SizeRing& ring = peer_.tunnel->size_ring();
    // The percentile reads only the first `count` entries of the ring.
    return roads::size_percentile_90(std::span<const uint16_t>(ring.sizes.data(), ring.count));
  }
  size_t frame_limit() override { return peer_.tunnel->pq().frame_limit(); }
  size_t seal_challenge(uint32_t token, size_t size, std::span<uint8_t> out) override {
    return produced(peer_.tunnel->send_challenge_frame(0, token, 0, size, out, io_.now()), out);
  }
  size_t seal_initiation(std::span<uint8_t> out) override {
    return produced(peer_.tunnel->send_handshake_initiation(out, io_.now(), {.force = true}), out);
  }
  size_t seal_keepalive(std::span<uint8_t> out) override {
    return produced(peer_.tunnel->encapsulate({}, out, io_.now()), out);
  }
  void send_on_road(RoadIndex r, uint8_t cls, std::span<const uint8_t> datagram) override {
    // The target is resolved per datagram; when none can be formed the datagram is dropped without
    // a word to the set.
    const auto target = target_of(d_, peer_, r, class_from_byte(cls), io_, io_.now());
    if (!target) return;
    // A target without a destination passes a null destination; the send result is discarded, so a
    // failed send is not reported back to the road set.
    OutDatagram out{target->destination ? &*target->destination : nullptr, datagram};
    (void)send_datagram_batch(io_, target->fd, std::span<const OutDatagram>(&out, 1));
  }
  void follow_road_address(const SocketAddr& address) override {
    // An invalid address is ignored, so the endpoint is never moved to one.
    if (address.valid()) device::follow_road_address(peer_, address, io_.now());
  }
  void reset_mtu_ladder() override { device::reset_mtu_ladder(peer_); }
  roads::TunnelView tunnel_view() override { return device::tunnel_view(*peer_.tunnel, io_.now()); }
  std::optional<std::array<uint8_t, 4>> own_ipv4() override { return peer_.tunnel->own_ipv4(); }
  size_t seal_probe(std::span<const uint8_t> packet, std::span<uint8_t> out) override {
    return produced(peer_.tunnel->send_probe_frame(packet, out, io_.now()), out);
  }
  uint64_t rx_probes() override { return peer_.tunnel->counters().rx_probes; }

 private:
  Device& d_;
  Peer& peer_;
  DeviceIo& io_;
};

// Pairs this side's transmit counts, taken when the peer's last ledger arrived, with the packet
// counts that ledger reports; none until the peer has sent a ledger.
std::optional<roads::LedgerMark> ledger_mark(const tunnel::Tunnel& t) {
  const tunnel::LedgerBook& book = t.ledgers();
  const auto& l = book.peer_ledger();
  if (!l) return std::nullopt;
  return roads::LedgerMark{book.tx_packets_at_last_ledger(), l->packets_received_from_us,
                           book.tx_data_packets_at_last_ledger(), l->packets_sent_to_us};
}

}  // namespace

// Saturating: a `now` before the set's creation reads as zero, e.g. created at 7 s and now 5 s
// gives 0.
roads::Nanos road_clock(const RoadSet& s, BootTime now) {
  return roads::sat_sub(Nanos(now.ns), s.created);
}

roads::TunnelView tunnel_view(const tunnel::Tunnel& t, BootTime now) {
  roads::TunnelView v;
  if (const auto session = t.current_session()) {
    v.has_session = true;
    v.message_counter = session->sending_counter();
    v.message_ceiling = t.message_ceiling();
    // Marker values other than 1 and 2 collapse to 0.
    v.pq_state = session->pq_marker() == 1 ? 1 : session->pq_marker() == 2 ? 2 : 0;
    v.received_data = session->data_seen();
  }
  // These fields are filled even without a session; initiation_pending holds only while the
  // handshake state is InitiationSent.
  v.pq_mode = static_cast<uint8_t>(t.pq_mode());
  v.initiation_pending = std::holds_alternative<tunnel::InitiationSent>(t.handshake_state());
  v.retry_deadline = t.timers().retry_deadline;
  v.tunnel_now = t.tunnel_clock(now);
  return v;
}

void sync_peer_roads(Peer& peer, BootTime now) {
  if (!peer.roads) return;
  roads::sync_roads_with_tunnel(*peer.roads, tunnel_view(*peer.tunnel, now),
                                road_clock(*peer.roads, now));
}

// The BootTime argument is unused; PeerRoadIo reads the time from `io`.
void drain_peer_roads(Device& d, Peer& peer, DeviceIo& io, BootTime) {
  if (!peer.roads) return;
  PeerRoadIo rio(d, peer, io);
  roads::drain_road_actions(*peer.roads, rio);
}

bool on_probe_reply(Device& d, Peer& peer, uint32_t token, DeviceIo& io, BootTime now) {
  sync_peer_roads(peer, now);
  // The set drains only when the token matched a pending probe, so an unrelated challenge answer
  // costs just the sync.
  if (!peer.roads || peer.roads->pending_probes.empty()) return false;
  if (!roads::take_probe_reply(*peer.roads, road_clock(*peer.roads, now), token)) return false;
  drain_peer_roads(d, peer, io, now);
  return true;
}

void on_road_datagram(Device& d, Peer& peer, const SocketAddr& source, roads::RoadSignal signal,
                      DeviceIo& io, BootTime now) {
  sync_peer_roads(peer, now);
  roads::DatagramFacts f;
  f.signal = signal;
  if (signal == roads::RoadSignal::Handshake) {
    // The RTT sample is requested before the road-set check, so it is taken from the tunnel even
    // for a peer without a set.
    if (const auto sample = peer.tunnel->take_handshake_rtt_sample())
      f.handshake_rtt = std::chrono::milliseconds(*sample);
  }
  if (!peer.roads) return;
  f.source = roads::plain_road_address(source);
  // When `source` is a carrier's runtime address the road is known directly; accounting falls back
  // to matching addresses otherwise.
  f.runtime_road = roads::runtime_road_of(*peer.roads, source);
  f.ledger = ledger_mark(*peer.tunnel);
  f.rx_probes = peer.tunnel->counters().rx_probes;
  f.peer_capabilities = peer.tunnel->peer_capabilities();
  roads::account_road_datagram(*peer.roads, road_clock(*peer.roads, now), f, peer.log_name());
  drain_peer_roads(d, peer, io, now);
}

std::optional<Nanos> probe_tick(Device& d, Peer& peer, DeviceIo& io, BootTime) {
  if (!peer.roads) return std::nullopt;
  PeerRoadIo rio(d, peer, io);
  return roads::probe_tick(peer.roads.get(), rio);
}

void roads_after_unsent_data(Device& d, Peer& peer, DeviceIo& io, BootTime now) {
  sync_peer_roads(peer, now);
  if (!peer.roads) return;
  const roads::Nanos t = road_clock(*peer.roads, now);
  // The set hears of the data and last_data_sent is stamped before the step, so the step sees the
  // fresh send time; the drain then sends whatever the step queued.
  roads::on_outgoing_data(*peer.roads, t);
  peer.roads->last_data_sent = t;
  roads::road_scheduler_step(*peer.roads, t);
  drain_peer_roads(d, peer, io, now);
}

std::optional<SendTarget> choose_road_send_path(Device& d, Peer& peer, DatagramClass cls,
                                                size_t count, DeviceIo& io, BootTime now) {
  if (!peer.roads) return std::nullopt;
  RoadSet& s = *peer.roads;
  // The view is kept so that the Other case below checks it without reading the tunnel again.
  const roads::TunnelView view = tunnel_view(*peer.tunnel, now);
  const roads::Nanos t = road_clock(s, now);
  roads::sync_roads_with_tunnel(s, view, t);
  roads::PollMode mode = roads::PollMode::Other;
  switch (cls) {
    case DatagramClass::Initiation:
      mode = roads::PollMode::Initiation;
      break;
    case DatagramClass::Response:
      // Responses poll in the default Other mode.
      break;
    case DatagramClass::Other:
      // Post-quantum frames of a session that does not carry data yet must flow like data.
      if (view.usable() && view.blocked()) mode = roads::PollMode::Data;
      break;
    case DatagramClass::BatchData:
      mode = roads::PollMode::Data;
      // Only batch data stamps last_data_sent; the frames promoted to data mode above do not.
      s.last_data_sent = t;
      break;
  }
  const roads::PollResult p = roads::road_scheduler_poll(s, t, mode, t, count);
  // The duplicate decision is stored even when no road is used, so the next take_duplicate_target
  // follows this poll's answer.
  s.duplicate_pending = p.duplicate;
  s.duplicate_road = p.duplicate_road;
  if (!p.use_road) return std::nullopt;
  return target_of(d, peer, p.road, cls, io, now);
}

std::optional<SendTarget> take_duplicate_target(Device& d, Peer& peer, DeviceIo& io, BootTime now) {
  if (!peer.roads || !peer.roads->duplicate_pending) return std::nullopt;
  // The mark is cleared before the target is formed, so a failed target does not leave a duplicate
  // pending for the next flush.
  peer.roads->duplicate_pending = false;
  return target_of(d, peer, peer.roads->duplicate_road, DatagramClass::BatchData, io, now);
}

std::optional<SocketAddr> current_road_address(const Peer& peer) {
  if (!peer.roads || !peer.roads->current) return std::nullopt;
  const RoadSet& s = *peer.roads;
  if (!s.valid(*s.current)) return std::nullopt;
  const auto& runtime = s.runtime_addresses[*s.current];
  // An opened stream road answers with its runtime address, the same one spec_of sends to; other
  // roads give their configured address when it is valid.
  if (runtime && s.road(*s.current).is_stream()) return runtime;
  const SocketAddr& address = s.road(*s.current).address;
  if (!address.valid()) return std::nullopt;
  return address;
}

bool current_road_is_carrier(const Peer& peer) {
  if (!peer.roads || !peer.roads->current) return false;
  const RoadSet& s = *peer.roads;
  // An invalid current index counts as no carrier.
  return s.valid(*s.current) && !s.road(*s.current).is_direct_udp();
}

void post_road_close_events(const RoadSet& s) {
  if (!s.sink) return;
  for (const roads::Road& r : s.road_span()) {
    // Non-stream roads, stream roads not in use and removed roads are skipped, so only live stream
    // roads get a close event.
    if (!r.is_stream() || !r.in_use() || r.removed) continue;
    roads::RoadEvent e;
    e.kind = static_cast<uint8_t>(roads::RoadEventKind::Close);
    e.value = r.id;
    s.sink->post_road_event(e);
  }
}

void set_strict_liveness(Device& d, Peer& peer, bool flag, DeviceIo& io, BootTime now) {
  sync_peer_roads(peer, now);
  if (!peer.roads) return;
  peer.roads->strict_liveness = flag;
  drain_peer_roads(d, peer, io, now);
}

void follow_road_address(Peer& peer, const SocketAddr& address, BootTime now) {
  {
    // The check and the move happen under the endpoint lock; the copy and the rotation reset below
    // run after it is released.
    std::unique_lock l(peer.endpoint.lock);
    if (!peer.endpoint.address) return;
    const SocketAddr& e = *peer.endpoint.address;
    if (e.is_v6() == address.is_v6() && e.ip() == address.ip()) return;
    // A socket connected to the old address must not carry another datagram.
    peer.endpoint.drop_pinned();
    peer.endpoint.address = address;
  }
  // Reached only after a real move, so the copy and the rotation reset follow each endpoint change
  // once.
  peer.paths.endpoint_copy = address;
  reset_rotation(peer, now);
}

void install_road_set(Device& d, Peer& peer, std::span<const roads::RoadSpec> specs,
                      const roads::RoadSetOptions& options,
                      std::shared_ptr<roads::RoadEventSink> sink, DeviceIo& io, BootTime now) {
  auto set = std::make_unique<RoadSet>(roads::create_road_set(specs, options));
  // Stamping the creation time makes road_clock start at zero for the new set.
  set->created = Nanos(now.ns);
  set->sink = std::move(sink);
  // Any previous set is released here through RoadSetDelete.
  peer.roads = std::move(set);
  sync_peer_roads(peer, now);
  drain_peer_roads(d, peer, io, now);
}

void roads::RoadSetDelete::operator()(roads::RoadSet* set) const { delete set; }

void detach_peer_roads(Peer& peer) {
  // The set is moved out first, so the peer already has no set while close events post; the set is
  // destroyed when this function returns.
  auto roads = std::move(peer.roads);
  if (roads) post_road_close_events(*roads);
}

}  // namespace zq::device
