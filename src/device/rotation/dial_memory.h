// What port rotation remembers about a peer's remote ports across dials and restarts: the ports
// that recently carried traffic (good), the ones that failed and stay barred (bad), today's
// failures of non-home ports (strikes), whether only the home port works (home only), and one
// learned path MTU. The memory crosses the process boundary as one line of text, written by the
// UAPI dump under "dial_memory" and read back by a "set" of that key.
//
// Days are UTC day numbers (u32); every addition of days saturates. Today is always passed in by
// the caller, so that the rules can be replayed exactly in tests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/saturating.h"

namespace zq::device {

// Today's UTC day number for a wall-clock reading: 0 before 1970, saturated at the u32 maximum.
uint32_t dial_day(int64_t unix_seconds);
// dial_day of a wall-clock reading (the caller's clock: a worker's is its I/O seam's).
uint32_t dial_today(WallTime now);
// day + n, saturating at the u32 maximum.
constexpr uint32_t add_days(uint32_t day, uint32_t n) { return sat_add(day, n); }

struct DialEntry {
  bool present = false;
  uint16_t port = 0;  // a port, or the MTU in bytes for the mtu entry
  uint32_t day = 0;
  bool operator==(const DialEntry&) const = default;
};

// A limited MTU found by the MTU ladder and waiting for confirmation; not part of the text.
struct MtuCandidate {
  bool present = false;
  uint16_t size = 0;
  BootTime since;
  bool operator==(const MtuCandidate&) const = default;
};

struct DialMemory {
  MtuCandidate mtu_candidate;
  std::array<DialEntry, 2> good;     // most recent first; fresh while day + 30 >= today
  std::array<DialEntry, 6> bad;      // day = last day the port is barred
  std::array<DialEntry, 3> strikes;  // non-home ports that failed today; not part of the text
  DialEntry mtu;                     // 1280..1416 bytes, fresh while day + 7 >= today
  uint32_t home_only_until = 0;      // 0 for none
  bool operator==(const DialMemory&) const = default;
};

inline constexpr uint32_t kGoodFreshDays = 30;
inline constexpr uint32_t kMtuFreshDays = 7;
inline constexpr uint16_t kMinMemoryMtu = 1280;
inline constexpr uint16_t kMaxMemoryMtu = 1416;

// Reads the "v2" text (and the older "v1" form without the mtu piece). Never fails and never
// reads past `text`: anything off the grammar gives the empty memory.
DialMemory parse_dial_memory(std::string_view text, uint32_t today);
// Always the "v2" form, leaving out what has expired by `today`. The empty memory is
// "v2;good:;bad:;ho:0;mtu:", which the reader takes back as the empty memory.
std::string write_dial_memory(const DialMemory& memory, uint32_t today);

// `port` carried traffic on `day`: it becomes good[0] and loses its bad entry.
void record_good_port(DialMemory& memory, uint16_t port, uint32_t day, uint32_t today);
// Bars `port` until `day` (replacing its own entry, a free slot, or the oldest one).
void add_bad_entry(DialMemory& memory, uint16_t port, uint32_t day);
// A dial to `port` failed: barred for one day, or seven when it was barred already; it stops
// being good; a third distinct non-home failure today makes the memory home-only for three days.
void record_bad_port(DialMemory& memory, uint16_t port, uint16_t home_port, uint32_t today);

// An active bad entry names `port` (day >= today).
bool port_barred(const DialMemory& memory, uint16_t port, uint32_t today);
// Dialing other ports than the home port is pointless today.
bool memory_home_only(const DialMemory& memory, uint32_t today);

// A memory of one peer's own, taking the device's place for that peer, with the distinct ports
// that failed for it (never its home port). Guarded by the peer's lock. A host link change
// empties both (clear()).
struct PeerDialMemory {
  DialMemory memory;
  std::vector<uint16_t> failed_ports;

  // Records the failure in the memory and, unless it is the home port, in the failed list.
  void record_failure(uint16_t port, uint16_t home_port, uint32_t today);
  // Two or more distinct failed ports keep this peer on its home port.
  bool home_only() const { return failed_ports.size() >= 2; }
  void clear() {
    memory = DialMemory{};
    failed_ports.clear();
  }
};

}  // namespace zq::device
