// The road list the carrier runtime hands the device: its rows, how each becomes a road or is
// refused, the runtime addresses the device exchanges each road's datagrams with, the row
// counts, the runtime's reports of failed and vanished roads, the status record the UAPI dump
// and the runtime read, and the reset a link change gives the whole set.
//
// Same I/O contract as road_set.h: `now` is the set's clock, nothing here reads a clock, logs or
// performs I/O; the caller holds the peer's lock and runs the scheduler step and the drain.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "base/secret.h"
#include "base/socket_address.h"
#include "device/roads/road_set.h"

namespace zq::device::roads {

// Where a udp row's address came from, as the runtime learned it.
enum class EndpointSource : uint8_t {
  Explicit = 0,  // also a row that named no source
  Local = 1,
  Stun = 2,
  PortMapped = 3,
  Relay = 4,
};

// The rows carry what the hop document gives beyond what a road needs (ports, expiry, the
// meeting point's key and tickets): the runtime reads those, the device does not.
struct UdpWire {
  SocketAddr address;
  EndpointSource source = EndpointSource::Explicit;
  std::vector<uint16_t> ports = {};
};
struct TcpWire {
  SocketAddr address;
  std::string pin;
};
struct CdnWire {
  std::string url;
};
struct MeetWire {
  std::optional<std::string> direct_url;
  std::optional<std::string> cdn_url;
  std::string server_box_pub = {};
  // Credentials: wiped when the row is released, "<redacted>" in every printed form.
  std::vector<SecretText> tickets = {};
};
struct TransitWire {
  SocketAddr address;
  std::vector<uint16_t> ports = {};
  uint64_t expires_at = 0;  // wall-clock seconds since 1970
};
// A row of a kind this build does not know; its kind text is kept for the runtime's own logs.
struct UnknownWire {
  std::string kind;
};

// One way to reach the peer, as the runtime lists it (the carrier's hop document fills the same
// type).
struct HopEndpoint {
  std::variant<UdpWire, TcpWire, CdnWire, MeetWire, TransitWire, UnknownWire> wire;
};

// The row's debug form for logs and test failures, e.g. "Udp { addr: 192.0.2.1:51820, ports:
// [], source: explicit }"; a meet row's tickets print as "<redacted>".
std::string hop_endpoint_debug(const HopEndpoint& row);

// A road record from one row; `position` (the row's place in the whole list, refused rows
// included) becomes its id. Pure.
tl::expected<Road, RefusalReason> road_from_spec(const HopEndpoint& row, uint64_t position);

// The address the device exchanges road datagrams with before the road opens: udp and transit
// roads their own, carrier roads none (their loopback address comes when they open).
std::optional<SocketAddr> initial_runtime_address(const HopEndpoint& row);

// The runtime's loopback addresses only: IPv4 127.0.0.0/8 or exactly ::1.
bool is_runtime_loopback(const SocketAddr& a);

// The roads of an attach: the first 8 rows through `road_from_spec`, the rest counted as over
// cap; the accepted roads with their runtime addresses in road order.
struct BuiltRoads {
  std::vector<Road> roads;
  std::vector<std::optional<SocketAddr>> runtime_addresses;
  RowCounts counts;
};
BuiltRoads build_roads(std::span<const HopEndpoint> rows);

// A road set from an attach's roads (as `create_road_set` with road records built already).
RoadSet create_road_set_from(const BuiltRoads& built, const RoadSetOptions& options);

// The runtime could not open road r or lost its connection: the failure and one step.
void road_io_failed(RoadSet& s, Nanos now, size_t r);

// The runtime's new list no longer holds road r. No step runs here.
void road_dead(RoadSet& s, Nanos now, size_t r);

// The carrier road (any kind but udp and transit) whose runtime address is `source`.
std::optional<RoadIndex> runtime_road_of(const RoadSet& s, const SocketAddr& source);

// The first road carrying `id` whose removed mark is clear.
std::optional<RoadIndex> road_by_id(const RoadSet& s, uint64_t id);

// The runtime reported road r's open: a loopback address opens it (and is what the device
// exchanges its datagrams with from now on); none or any other address fails it.
void road_outcome(RoadSet& s, Nanos now, size_t r, const std::optional<SocketAddr>& address);

// The runtime's list changed: kept roads (same kind and address) take their new position as
// id; roads the list lacks die, the current and the trial road only after the new roads are
// placed; a new road is appended, or with 8 roads takes the last dead slot (counted over cap
// when none is left); a new road that outranks the current one brings the upgrade retry to
// within 5 s; the row counts are written anew; every slot touched loses its pending probes
// and gets its send address as at attach. The caller steps and drains.
void replace_road_list(RoadSet& s, Nanos now, std::span<const HopEndpoint> rows);

struct RoadStatusRow {
  std::optional<uint32_t> rtt_ms;
  std::string_view state;
  uint64_t id = 0;
  RoadKind kind = RoadKind::Udp;
};

struct RoadStatus {
  std::vector<RoadStatusRow> rows;
  RoadCounters counters;
  bool repairing = false;
  bool exhausted = false;
  bool exhausted_shown = false;
  bool idle = false;
  bool data_recent = false;
  bool hold_stale = false;
  std::optional<RoadKind> current_kind;
  // Filled from the tunnel by the runtime's own snapshot, not here.
  bool handshake_known = false;
  uint8_t tunnel_state = 255;
};

// The RTT shown for a duration: whole microseconds, divided by 1,000 rounding up, at least 1.
uint32_t status_rtt_ms(Nanos rtt);

RoadStatus road_status_list(const RoadSet& s, Nanos now);

// The network under the device changed: every verdict about paths is dropped (a policing
// verdict still running survives), open roads are closed and become idle, and the set waits
// for data (idle by the 45 s rule) or begins a new search at once. The caller syncs before and
// drains after; one scheduler step runs here.
void reset_roads_for_link_change(RoadSet& s, Nanos now);
void roam_road_set(RoadSet& s, Nanos now);

}  // namespace zq::device::roads
