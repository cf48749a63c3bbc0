/*
 * Works on one peer's flow record: it finds flows in the four places, reports the port the traffic
 * uses, and retires or closes flows. Every path that drops a flow goes through
 * release_flow_socket. That function marks the matching slot released, which starts its local-port
 * quarantine, and retires the socket. The MTU ladder helpers only forward to the ladder state held
 * by the peer.
 */
#include "device/rotation/flow_record.h"

#include "device/peers/peer.h"

namespace zq::device {

bool FlowRecord::empty() const {
  return !primary && !secondary && !lingering[0].flow && !lingering[1].flow;
}

Flow* FlowRecord::find(uint32_t id) {
  for (std::optional<Flow>* f : {&primary, &secondary, &lingering[0].flow, &lingering[1].flow}) {
    // The pointer is into the optional's storage and stays valid only while that place holds the
    // flow.
    if (*f && (*f)->id == id) return &**f;
  }
  return nullptr;
}

bool flows_empty(const Peer& peer) { return !peer.rotation.flows || peer.rotation.flows->empty(); }

std::optional<uint16_t> rotation_port_in_use(const Peer& peer) {
  if (peer.rotation.flows && peer.rotation.flows->primary) {
    const FlowRecord& r = *peer.rotation.flows;
    // If use_secondary is set but no secondary exists, the primary's port is reported.
    return r.use_secondary && r.secondary ? r.secondary->remote_port : r.primary->remote_port;
  }
  // A peer with no primary flow, for example one still on the listener, reports its endpoint's
  // port.
  if (const auto ep = peer.endpoint.read()) return ep->port();
  return std::nullopt;
}

void release_flow_socket(FlowRecord& record, Flow& flow, BootTime now) {
  // Only an InUse slot for the same pair is released, so an already released slot keeps its
  // earlier released_at.
  for (SocketSlot& s : record.slots) {
    if (s.state == SocketSlotState::InUse && s.local_port == flow.local_port &&
        s.remote_port == flow.remote_port) {
      s.state = SocketSlotState::Released;
      s.released_at = now;
      break;
    }
  }
  // The handle is cleared before it is retired, so releasing the same flow twice retires nothing
  // the second time.
  if (auto socket = std::exchange(flow.socket, nullptr)) socket->retire();
}

void retire_flow(FlowRecord& record, Flow flow, BootTime expiry, BootTime now) {
  LingeringFlow* slot = nullptr;
  for (LingeringFlow& l : record.lingering) {
    if (!l.flow) {
      slot = &l;
      break;
    }
  }
  // With both slots taken, the flow with the earlier expiry is evicted (lingering[0] on a tie),
  // and its socket is released before it is overwritten.
  if (slot == nullptr) {
    slot = record.lingering[1].expiry < record.lingering[0].expiry ? &record.lingering[1]
                                                                   : &record.lingering[0];
    release_flow_socket(record, *slot->flow, now);
  }
  slot->flow = std::move(flow);
  slot->expiry = expiry;
}

void close_flow_sockets(FlowRecord& record, BootTime now) {
  record.use_secondary = false;
  // Slots and flow_counter survive, so quarantines keep running and later ids keep rising.
  for (std::optional<Flow>* f :
       {&record.primary, &record.secondary, &record.lingering[0].flow, &record.lingering[1].flow}) {
    if (*f) release_flow_socket(record, **f, now);
    f->reset();
  }
}

void reset_mtu_ladder(Peer& peer) {
  // The dial memory's candidate is the device's: a reset leaves it to the ladder's
  // confirmation rules.
  clear_mtu_ladder(peer.mtu.ladder);
}

bool mtu_ladder_running(const Peer& peer) {
  return peer.mtu.ladder.state == MtuLadderState::Running;
}

}  // namespace zq::device
