/*
 * Opens one rotation flow socket. It first checks that the peer is still the device's entry for
 * its key and that a socket slot is available. It then binds sockets until one gets a local port
 * not quarantined for another remote port, and connects that socket to the target. The socket is
 * wrapped in a PinnedSocket, whose close clears its poll registration, and the flow read handler
 * is registered. Only after registration succeeds are the slot and the next id written into the
 * record.
 */
#include "device/rotation/flows.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "base/unique_fd.h"
#include "device/io/udp_listener.h"
#include "device/peers/peer.h"
#include "device/record/device.h"
#include "device/runtime/device_error.h"

namespace zq::device {

namespace {

// At most this many quarantined sockets are held open before the open fails with NoLocalPort.
constexpr int kSetAsideLimit = 5;

// Returns 0 or the errno. The binder aborts on a failed mark but ignores failed buffer sizes.
int set_int(int fd, int level, int opt, int value) {
  return ::setsockopt(fd, level, opt, &value, sizeof value) == 0 ? 0 : errno;
}

// A slot for the new flow: the first never used, else a released one older than 179 s.
SocketSlot* free_slot(FlowRecord& r, BootTime now) {
  // Free slots come first, so that released pairs keep their quarantine as long as possible. A
  // released slot qualifies only once more than 179 s have passed.
  for (SocketSlot& s : r.slots)
    if (s.state == SocketSlotState::Free) return &s;
  for (SocketSlot& s : r.slots)
    if (s.state == SocketSlotState::Released && now - s.released_at > kSlotReuseAfter) return &s;
  return nullptr;
}

// Another remote port used `local` recently enough that its late datagrams could still come.
bool local_port_quarantined(const FlowRecord& r, uint16_t local, uint16_t remote, BootTime now) {
  for (const SocketSlot& s : r.slots) {
    // Reusing a pair for the same remote port is no conflict. Local 40000, released from remote
    // 12000 90 s ago, blocks a new flow to 25000 but not one to 12000.
    if (s.local_port != local || s.remote_port == remote) continue;
    if (s.state == SocketSlotState::InUse) return true;
    if (s.state == SocketSlotState::Released && now - s.released_at < kLocalPortQuarantine)
      return true;
  }
  return false;
}

}  // namespace

std::string FlowError::display() const {
  switch (code) {
    case Code::NotInKeyTable:
      return "peer is not in the device's key table";
    case Code::NoSocketSlot:
      return "no usable socket slot";
    case Code::NoLocalPort:
      return "no usable local port";
    case Code::NoSocketAddress:
      return "flow socket has no socket address";
    case Code::Bind:
      return "binding the flow socket: " + os_display(os_error);
    case Code::Connect:
      return "connecting the flow socket: " + os_display(os_error);
    case Code::Register:
      return "watching the flow socket: " + os_display(os_error);
  }
  return "flow error";
}

FlowBind kernel_flow_bind(std::optional<uint32_t> fwmark) {
  // The socket is bound to port 0 of the wildcard address so that the kernel picks the local port.
  // It stays unconnected, so its local port can be checked before connect. UniqueFd closes it on
  // each early return.
  return [fwmark](const SocketAddr& target) -> tl::expected<int, int> {
    UniqueFd fd(::socket(target.family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return tl::unexpected(errno);
    if (fwmark)
      if (int e = set_int(fd.get(), SOL_SOCKET, SO_MARK, static_cast<int>(*fwmark)))
        return tl::unexpected(e);
    set_int(fd.get(), SOL_SOCKET, SO_RCVBUF, kUdpBufferBytes);
    set_int(fd.get(), SOL_SOCKET, SO_SNDBUF, kUdpBufferBytes);
    const SocketAddr any = SocketAddr::any(target.is_v6(), 0);
    if (::bind(fd.get(), any.raw(), any.length()) != 0) return tl::unexpected(errno);
    return fd.release();
  };
}

tl::expected<Flow, FlowError> open_flow_socket(Device& d, Peer& peer, const SocketAddr& target,
                                               BootTime now, const FlowBind& bind) {
  // The key table entry must point at this very object, so a peer replaced under the same key is
  // refused.
  auto it = d.peers.by_key.find(PeerMapKey{peer.identity(), peer.public_key()});
  if (it == d.peers.by_key.end() || it->second.get() != &peer)
    return tl::unexpected(FlowError{FlowError::Code::NotInKeyTable});
  if (!peer.rotation.flows) peer.rotation.flows.emplace();
  FlowRecord& record = *peer.rotation.flows;
  SocketSlot* slot = free_slot(record, now);
  if (slot == nullptr) return tl::unexpected(FlowError{FlowError::Code::NoSocketSlot});

  const FlowBind& binder = bind ? bind : kernel_flow_bind(d.udp.fwmark);
  // Sockets whose local port is quarantined are held until a usable one is found, so that the
  // kernel does not hand the same port out again, and closed on every way out.
  std::vector<UniqueFd> set_aside;
  UniqueFd fd;
  uint16_t local_port = 0;
  // Each pass makes a new socket. Quarantined candidates stay open in set_aside so that the kernel
  // cannot hand the same port back, and they close when the function returns.
  while (true) {
    auto got = binder(target);
    if (!got) return tl::unexpected(FlowError{FlowError::Code::Bind, got.error()});
    UniqueFd candidate(*got);
    auto local = SocketAddr::local_of(candidate.get());
    if (!local) return tl::unexpected(FlowError{FlowError::Code::NoSocketAddress});
    if (!local_port_quarantined(record, local->port(), target.port(), now)) {
      fd = std::move(candidate);
      local_port = local->port();
      break;
    }
    set_aside.push_back(std::move(candidate));
    if (set_aside.size() >= kSetAsideLimit)
      return tl::unexpected(FlowError{FlowError::Code::NoLocalPort});
  }
  // Connecting fixes the remote port only after the local port is settled.
  if (::connect(fd.get(), target.raw(), target.length()) != 0)
    return tl::unexpected(FlowError{FlowError::Code::Connect, errno});
  // O_NONBLOCK is set again because a test binder may not set it; a failure here is reported as
  // Bind.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return tl::unexpected(FlowError{FlowError::Code::Bind, errno});

  // The counter is stored only after registration succeeds, so a failed open uses up no id.
  const uint32_t id = record.flow_counter + 1;
  const std::shared_ptr<EventPoll>& poll = d.queues.shared.poll;
  if (!poll) return tl::unexpected(FlowError{FlowError::Code::Register, EBADF});
  // The close hook holds the poll weakly, so a socket never keeps the event loop alive; after the
  // poll is gone it clears nothing.
  std::weak_ptr<EventPoll> weak = poll;
  const int raw = fd.get();
  auto socket = std::make_shared<PinnedSocket>(std::move(fd), [weak](int f) {
    if (auto p = weak.lock()) p->clear_if_registered(f);
  });
  auto state = std::make_shared<PinnedHandlerState>();
  state->socket = socket;
  state->peer = it->second;
  state->address = target;
  state->flow_socket = true;
  state->flow_id = id;
  EventHandler h = flow_read_handler(d.hooks, state);
  // Level-triggered with per-worker queues or fewer than two threads; otherwise one-shot.
  const bool level = !d.queues.per_worker.empty() || d.config.threads < 2;
  auto r =
      level ? poll->register_level(raw, std::move(h)) : poll->register_oneshot(raw, std::move(h));
  if (!r) {
    // The handler was dropped with the refusal; retiring clears anything half registered before
    // the last holder closes the descriptor.
    socket->retire();
    return tl::unexpected(FlowError{FlowError::Code::Register, r.error().os_error()});
  }

  // A slot already held by this same pair, in use or released, is overwritten instead of the free
  // slot, so a pair never has two slots. The chosen free slot then stays as it was.
  SocketSlot* same = nullptr;
  for (SocketSlot& s : record.slots) {
    if (s.state != SocketSlotState::Free && s.local_port == local_port &&
        s.remote_port == target.port()) {
      same = &s;
      break;
    }
  }
  *(same ? same : slot) = SocketSlot{SocketSlotState::InUse, BootTime{}, local_port, target.port()};
  record.flow_counter = id;
  Flow flow;
  flow.socket = std::move(socket);
  flow.opened_at = now;
  flow.id = id;
  flow.remote_port = target.port();
  flow.local_port = local_port;
  return flow;
}

}  // namespace zq::device
