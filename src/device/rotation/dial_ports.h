// The choice of a remote port to dial for port rotation: the set of ports a peer may be dialed
// on, the filter every candidate passes, and the chooser's modes. Pure functions of their
// context and an injected random source, so that every choice replays in tests.
#pragma once

#include <cstdint>
#include <optional>

#include "device/rotation/dial_memory.h"
#include "device/runtime/device_io.h"
#include "tunnel/port_set.h"

namespace zq::device {

inline constexpr uint16_t kStandardPort = 51820;
inline constexpr uint16_t kFirstUnprivilegedPort = 1024;

// The ranges dialed when a peer names no candidate ports and advertised none.
const tunnel::PortSet& default_dial_ports();
// The peer's CandidatePorts when set, else its advertised ports when known, else the defaults.
const tunnel::PortSet& dial_port_set(const tunnel::PortSet* candidate_ports,
                                     const tunnel::PortSet* advertised_ports);

// Uniform 32-bit draws; the device passes the system source, a test a scripted one.
class DialRandom {
 public:
  virtual ~DialRandom() = default;
  virtual uint32_t next_u32() = 0;
};
// getrandom-backed.
class SystemDialRandom final : public DialRandom {
 public:
  uint32_t next_u32() override;
};
// The random source of a worker's I/O seam.
class IoDialRandom final : public DialRandom {
 public:
  explicit IoDialRandom(DeviceIo& io) : io_(io) {}
  uint32_t next_u32() override { return io_.random_u32(); }

 private:
  DeviceIo& io_;
};

struct DialContext {
  const tunnel::PortSet* ports = nullptr;  // the dial port set (never null when choosing)
  const DialMemory* memory = nullptr;      // the memory in force for the peer
  uint32_t today = 0;
  uint16_t home_port = 0;
  std::optional<uint16_t> port_in_use;
  // The rung-1 port of a rescue whose fallback brought no session either: the next draw takes
  // another, since that port has just failed without being barred.
  std::optional<uint16_t> avoid;
};

// Not privileged, not the standard port, not home, not in use or avoided, inside the set, not
// barred today.
bool port_allowed(const DialContext& ctx, uint16_t port);

// Up to 16 uniform draws over the set, then one wrapping scan from a random index; nothing when
// no port of the set is allowed.
std::optional<uint16_t> draw_dial_port(const DialContext& ctx, DialRandom& random);

enum class DialMode : uint8_t {
  Fallback = 0,      // rung 2 of a rescue
  Deadline = 1,      // a random port
  Stall = 2,         // the better-port test
  StallSettled = 3,  // the better-port test, else a random port
};
std::optional<uint16_t> choose_dial_port(const DialContext& ctx, DialMode mode, DialRandom& random);

// The rescue dial's port: a usable remembered good port on one random bit, else a random port
// (rung 1); the fallback pick when nothing is drawn or the peer is home-only (rung 2).
struct RescueChoice {
  uint16_t port = 0;
  uint8_t rung = 0;
  bool operator==(const RescueChoice&) const = default;
};
RescueChoice choose_rescue_port(const DialContext& ctx, bool home_only, DialRandom& random);

}  // namespace zq::device
