// The pump of one open carrier leg: datagrams the controller queued go out as WebSocket binary
// messages, messages that arrive go to the tunnel as datagrams, and the leg's stats stay current.
//
// I/O contract: `run_leg_pump` is the body of the leg's own thread and blocks until the leg ends.
// It meets the controller only through the leg's channel, its LegStats and the shared tunnel
// address; it never reconnects. It answers how it ended: the text of its "carrier pump ended"
// line, or nothing when the controller dropped the channel with nothing left to send.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/socket_address.h"
#include "base/unique_fd.h"
#include "carrier/carrier_stream.h"
#include "carrier/shim_params.h"

namespace zq::carrier {

struct QueuedDatagram {
  std::vector<uint8_t> bytes;
  uint32_t queued_at = 0;  // controller time
};

// The bounded queue of datagrams from the controller to one pump. Its wake descriptor is
// readable while something waits (or the channel was dropped), so the pump, which otherwise sits
// in a read of its leg, sends a datagram as it comes instead of at the end of that read.
class LegChannel {
 public:
  static constexpr size_t kCapacity = 256;

  LegChannel();
  // False (the datagram is not taken) when the channel is full or dropped.
  bool push(QueuedDatagram d);
  // Everything waiting, and whether the sender has dropped the channel.
  std::pair<std::vector<QueuedDatagram>, bool> take_all();
  void drop();
  // -1 when no eventfd could be made: the pump then finds datagrams at its read time-outs.
  int wake_fd() const { return wake_.get(); }

 private:
  void signal();

  std::mutex mu_;
  std::deque<QueuedDatagram> queue_;
  bool dropped_ = false;
  bool signalled_ = false;
  UniqueFd wake_;
};

// Where received messages go: read under its mutex for every message.
struct SharedTunnelAddr {
  std::mutex mu;
  std::optional<SocketAddr> addr;

  std::optional<SocketAddr> get() {
    std::lock_guard lock(mu);
    return addr;
  }
};

struct LegPumpIo {
  std::unique_ptr<CarrierStream> stream;
  std::shared_ptr<LegChannel> channel;
  std::shared_ptr<LegStats> stats;
  int udp_fd = -1;             // the shim's UDP socket
  bool udp_connected = false;  // connected to the tunnel address
  std::shared_ptr<SharedTunnelAddr> tunnel;
  std::chrono::steady_clock::time_point start;  // the controller's clock
};

inline constexpr Millis kPumpSendBudget{20};
inline constexpr Millis kPumpBusyRead{10};
inline constexpr Millis kPumpQuietRead{100};
inline constexpr uint32_t kPumpBusyWindowMs = 1'000;

std::optional<std::string> run_leg_pump(LegPumpIo io);

}  // namespace zq::carrier
