// The flows of one peer's port rotation: each remote port it talks to is a UDP socket of its own,
// connected to the peer's address and that port, read by the pinned-socket handler. The record
// is held by the peer (created on first use) and changed only under the peer's lock.
//
// A flow's socket is a PinnedSocket: the descriptor closes only when the flow and the handler
// registered for it have both let go, and releasing a flow clears the registration before that,
// so a handler still running never reads a descriptor number that was reused.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/clock.h"

namespace zq::device {

class Peer;
class PinnedSocket;

struct Flow {
  std::optional<BootTime> last_rx;       // traffic last received on the flow
  std::optional<BootTime> last_data_rx;  // data last received on the flow
  std::shared_ptr<PinnedSocket> socket;
  BootTime opened_at;
  uint32_t id = 0;
  uint16_t remote_port = 0;
  uint16_t local_port = 0;
  bool received = false;  // the flow has answered at least once
};

enum class SocketSlotState : uint8_t { Free, InUse, Released };

// One local/remote port pair a flow socket used. A released pair keeps its local port away from
// other remote ports for kLocalPortQuarantine, so that a late datagram of the old flow is not
// taken for the new one.
struct SocketSlot {
  SocketSlotState state = SocketSlotState::Free;
  BootTime released_at;
  uint16_t local_port = 0;
  uint16_t remote_port = 0;
};

inline constexpr size_t kSocketSlots = 64;
inline constexpr Nanos kLocalPortQuarantine = std::chrono::seconds(180);
inline constexpr Nanos kSlotReuseAfter = std::chrono::seconds(179);
inline constexpr Nanos kFlowLinger = std::chrono::seconds(10);

struct LingeringFlow {
  std::optional<Flow> flow;
  BootTime expiry;
};

struct FlowRecord {
  std::optional<Flow> primary;    // when present every datagram to the peer goes on it
  std::optional<Flow> secondary;  // under test (validation, or a return to the home port)
  bool use_secondary = false;     // data goes out on the secondary while set
  std::array<LingeringFlow, 2> lingering;
  std::array<SocketSlot, kSocketSlots> slots;
  uint32_t flow_counter = 0;

  // No flow in any of the four places.
  bool empty() const;
  // The first flow with `id` in the order primary, secondary, lingering 1, lingering 2.
  Flow* find(uint32_t id);
};

// The peer has no flow record, or one without flows.
bool flows_empty(const Peer& peer);
// The remote port the peer's traffic uses: the primary flow's (the secondary's while data goes
// on it), else the endpoint's; none without either.
std::optional<uint16_t> rotation_port_in_use(const Peer& peer);

// Marks the flow's socket slot released at `now`, shuts the socket down (its registration
// cleared first) and drops the handle.
void release_flow_socket(FlowRecord& record, Flow& flow, BootTime now);
// Into a free lingering slot until `expiry`, else in place of the lingering flow that expires
// first, which is released.
void retire_flow(FlowRecord& record, Flow flow, BootTime expiry, BootTime now);
// Clears use_secondary and releases the primary, the secondary and both lingering flows.
void close_flow_sockets(FlowRecord& record, BootTime now);

// Clears the peer's MTU ladder state; the ladder's own state hooks in here.
void reset_mtu_ladder(Peer& peer);
// Whether the peer's MTU ladder is running a probe; the rotation tick waits meanwhile, since a
// port move would measure another path halfway. The ladder's own state answers here.
bool mtu_ladder_running(const Peer& peer);

}  // namespace zq::device
