// The carrier runtime's command channel: an unbounded queue with many senders (the road sets'
// event sink, the runtime's handle, the driver's own road openers and ready notifiers) and one
// receiver, the driver, which waits on it with a deadline.
//
// A send never waits on the receiver's work: it takes the queue's own short lock, appends and
// wakes the receiver. Once the receiver is gone every send fails and the command is dropped;
// once every sender is gone and the queue is empty the receiver learns so.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/io_error.h"
#include "base/socket_address.h"
#include "device/roads/road_event_sink.h"
#include "device/roads/road_list.h"

namespace zq::carrier {

// A started road as the driver follows it from its road table; the road openers implement it.
class RoadHandle {
 public:
  virtual ~RoadHandle() = default;
  // Below 2 not yet connected, 2 connected, 3 failed or closed.
  virtual uint8_t status() const = 0;
  // The road's own loopback UDP address.
  virtual SocketAddr loopback_addr() const = 0;
  virtual void start() = 0;
  // Where the road delivers what it receives; none until known.
  virtual std::optional<SocketAddr> tunnel_addr() const = 0;
  // The phase (0 dial, 1 TLS, 2 upgrade) and I/O error kind of the road's failure, once one is
  // recorded.
  virtual std::optional<std::pair<uint8_t, IoErrorKind>> failure() const = 0;
  // The family of the peer the active leg reached: 0 IPv4, 1 IPv6, 2 none.
  virtual uint8_t peer_family() const = 0;
  // Marks the road closed and stops it; the owner releases the handle right after.
  virtual void close() = 0;
};

// How the device's road event reaches the driver. The landed record's fields carry these
// arguments (kinds as `roads::RoadEventKind`, plus 6):
//   0 OpenRoad, 1 CloseRoad, 7 Check: the road id in `value`;
//   2 CurrentRoad: the road's kind in `info` (0 when the road is gone), the road id in `value`;
//   3 Exhausted: nothing;
//   4 UdpPoliced: whole seconds in `value`, the u32 (nanoseconds of the hold) in `extra`;
//   5 UdpFamily: the IPv6 flag in `info`, the carried flag in `flag`;
//   6 Judged: the road id in `value`; its four bytes dir, phase, outcome, bsb in `extra`, read
//     as a u32 with dir in the lowest byte (`judged_bytes`). The device posts no kind 6 today;
//     the driver handles one when it comes.
struct RoadEventCommand {
  device::roads::RoadEvent event;
};
inline constexpr uint8_t kRoadEventJudged = 6;
inline std::array<uint8_t, 4> judged_bytes(const device::roads::RoadEvent& e) {
  return {static_cast<uint8_t>(e.extra), static_cast<uint8_t>(e.extra >> 8),
          static_cast<uint8_t>(e.extra >> 16), static_cast<uint8_t>(e.extra >> 24)};
}

struct RoadOpened {
  uint64_t road_id = 0;
  std::variant<std::unique_ptr<RoadHandle>, IoError> result;
};
struct RoadReady {
  uint64_t road_id = 0;
};
struct HopUpdate {
  std::vector<device::roads::HopEndpoint> rows;
};
struct Stop {};

// Tags 0 to 4 in this order.
using DriverCommand = std::variant<RoadEventCommand, RoadOpened, RoadReady, HopUpdate, Stop>;

namespace detail {
struct ChannelCore {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<DriverCommand> queue;
  size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

class CommandSender {
 public:
  CommandSender() = default;
  CommandSender(const CommandSender& o);
  CommandSender& operator=(const CommandSender& o);
  CommandSender(CommandSender&& o) noexcept = default;
  CommandSender& operator=(CommandSender&& o) noexcept;
  ~CommandSender();

  // False when the receiver is gone (the command is dropped) or this sender is empty.
  bool send(DriverCommand command) const;

 private:
  friend struct CommandChannel;
  explicit CommandSender(std::shared_ptr<detail::ChannelCore> core);
  void release();
  std::shared_ptr<detail::ChannelCore> core_;
};

enum class RecvStatus : uint8_t { Command, TimedOut, Disconnected };

struct Received {
  RecvStatus status = RecvStatus::TimedOut;
  std::optional<DriverCommand> command;
};

class CommandReceiver {
 public:
  CommandReceiver(CommandReceiver&&) noexcept = default;
  CommandReceiver& operator=(CommandReceiver&& o) noexcept;
  ~CommandReceiver();

  // The next command; waits until `deadline` at most. Disconnected once the queue is empty and
  // no sender is left.
  Received recv_until(std::chrono::steady_clock::time_point deadline);
  // The next command without waiting.
  Received try_recv();

 private:
  friend struct CommandChannel;
  explicit CommandReceiver(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {}
  void release();
  std::shared_ptr<detail::ChannelCore> core_;
};

struct CommandChannel {
  CommandSender sender;
  CommandReceiver receiver;
  static CommandChannel make();
};

}  // namespace zq::carrier
