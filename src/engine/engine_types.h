// What crosses between the control-plane engine and its host: the inputs the host hands to
// `engine_handle`, and the actions the engine leaves in its action ring (commands the host must
// carry out, events for the host's callbacks). Kinds are numbered by their variant index, in the
// order every encoding that carries them uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <variant>
#include <vector>

#include "base/ip_address.h"
#include "service/reason_code.h"
#include "service/transport.h"

namespace zq::engine {

// Signed milliseconds. Engine times are on the engine clock; host times are ms since 1970.
using EngineTime = int64_t;
using Bytes = std::vector<uint8_t>;

// ---- How the engine reaches one service host ----
struct PlanDirect {
  std::string host;
  bool ech_wanted = false;
  bool operator==(const PlanDirect&) const = default;
};
struct PlanFront {
  std::string front_host;
  bool operator==(const PlanFront&) const = default;
};
struct PlanRelay {
  std::string address;             // IPv4, IPv6 or host name of the relay
  std::string tls_name;            // the relay's host name
  std::string connect_target;      // "<service host>:443"
  std::optional<std::string> pin;  // standard base64 key pin
  uint16_t port = 443;
  bool operator==(const PlanRelay&) const = default;
};
struct PlanEdge {
  std::string host;  // the access edge
  std::string path;
  std::string relay_host;
  std::string connect_target;  // "<service host>:443"
  std::optional<std::string> pin;
  bool operator==(const PlanEdge&) const = default;
};
using ConnectPlan = std::variant<PlanDirect, PlanFront, PlanRelay, PlanEdge>;

// One of the engine's roads to the service, in report-road order.
enum class RoadKind : uint8_t { Direct = 0, Front = 1, Relay = 2, CdnRelay = 3 };
struct EngineRoad {
  RoadKind kind = RoadKind::Direct;
  // The catalog id of a front or relay; for a cdn relay the 16-digit fnv1a64 text of its access
  // edge's host; empty for direct.
  std::string id;
  bool operator==(const EngineRoad&) const = default;
};
struct RoadChoice {
  EngineRoad road;
  ConnectPlan plan;
  bool operator==(const RoadChoice&) const = default;
};

// How an engine connection or stream ends. 12 to 15 are the resolver's and connector's own.
enum class FailureCode : uint8_t {
  ResolveFailed = 0,
  DeadlinePassed = 1,
  Reset = 2,
  TlsFailed = 3,  // also a bad pin and a refused Encrypted Client Hello
  ProxyRefused = 4,
  Inactive = 5,
  Closed = 6,
  Protocol = 7,
  TooLarge = 8,  // also a full send queue in the host
  ClosedByEngine = 9,
  LocalSetup = 10,  // also a stream thread that did not start
  ReuseGone = 11,
};

// ---- News from the host ----
// What a HostEvent tells: the link went up or down (flag), nothing, the network label (text),
// whether streams may be opened (flag), the country the host learned (text, value).
enum class HostEventKind : uint8_t {
  Link = 0,
  None = 1,
  Label = 2,
  StreamsAllowed = 3,
  Country = 4
};

struct HostEvent {
  HostEventKind kind = HostEventKind::Link;
  uint8_t flag = 0;
  uint32_t value = 0;
  std::optional<std::string> text;
  bool operator==(const HostEvent&) const = default;
};
// A host's report about one engine stream.
namespace stream {
struct Connected {
  std::string peer;
};
struct Written {};
struct Response {
  service::ApiResponse response;
};
struct Data {
  Bytes bytes;
};
struct Closed {
  FailureCode code = FailureCode::Closed;
};
}  // namespace stream
using StreamEventBody = std::variant<stream::Connected, stream::Written, stream::Response,
                                     stream::Data, stream::Closed>;

// A network's Encrypted Client Hello gate: refusals counted until a time.
struct EchGate {
  uint64_t until = 0;
  uint8_t count = 0;
  bool operator==(const EchGate&) const = default;
};

// The directory as the host's resolvers see it: pinned addresses, resolvers, market, edges.
struct SnapshotResolver {
  std::string host;
  std::vector<IpAddress> addresses;
  std::string path;
  std::vector<std::string> markets;
  bool ip_san = false;
  bool operator==(const SnapshotResolver&) const = default;
};
struct ResolverSnapshot {
  std::vector<std::pair<std::string, std::vector<std::string>>> pinned;  // host, addresses
  std::vector<SnapshotResolver> resolvers;
  std::string market;  // lower case
  std::vector<std::string> edge_hosts;
  bool operator==(const ResolverSnapshot&) const = default;
};

// ---- EngineInput ----
inline constexpr uint64_t kEngineRequestIdBit = uint64_t{1} << 63;

namespace input {
struct Request {  // 0
  service::ApiRequest request;
  uint64_t id = 0;       // top bit clear; a host id with it set is refused
  int64_t deadline = 0;  // host time
};
struct Catalog {  // 1
  std::string catalog;
  std::string signature;
  std::string market;
};
struct PlanRequest {  // 2
  uint64_t id = 0;
};
struct PlanOutcome {  // 3
  uint64_t plan_key = 0;
  int32_t outcome = 0;
  uint8_t plan_index = 0;
};
struct CountryQuery {  // 4
  std::string default_text;
  uint64_t id = 0;
};
struct Fetch {  // 5
  std::optional<uint64_t> held_version;
  std::optional<int64_t> deadline;  // host time
  int64_t id = 0;
  uint8_t kind = 0;  // 0 the catalog, 1 the token-epoch list
};
struct Queue {  // 6
  std::string report_code;
  service::ApiRequest request;
  uint64_t id = 0;
  int64_t expiry = 0;  // host time
};
struct Cancel {  // 7
  int64_t id = 0;
};
struct StreamSend {  // 8
  Bytes bytes;
  uint64_t request_id = 0;
};
struct Reporting {  // 9
  bool on = false;
};
struct ReportAuth {  // 10
  bool has_time = false;
  uint64_t time = 0;  // whole seconds since 1970
  std::optional<std::string> token;
};
struct RouteHints {  // 11
  bool on = true;
};
struct ReportTokens {  // 12
  std::vector<std::string> signatures;
  std::optional<std::string> report_key;
};
// 13 is HostEvent itself.
struct Tick {};       // 14
struct StreamEvent {  // 15
  uint64_t stream_id = 0;
  StreamEventBody event;
};
// The host's verdict on the current network's Encrypted Client Hello, booked by its streams.
struct EchGateUpdate {  // 16
  EchGate gate;
};
}  // namespace input

using EngineInput =
    std::variant<input::Request, input::Catalog, input::PlanRequest, input::PlanOutcome,
                 input::CountryQuery, input::Fetch, input::Queue, input::Cancel, input::StreamSend,
                 input::Reporting, input::ReportAuth, input::RouteHints, input::ReportTokens,
                 HostEvent, input::Tick, input::StreamEvent, input::EchGateUpdate>;

// ---- HostCommand ----
namespace command {
struct StoreWrite {  // 0
  uint8_t slot = 0;
  uint8_t flag = 0;
  std::optional<Bytes> bytes;  // none: delete the slot
};
struct OpenStream {               // 1
  std::optional<uint64_t> reuse;  // an idle connection's stream id
  std::optional<std::string> ech_config;
  ConnectPlan plan;
  service::ApiRequest request;
  uint64_t stream_id = 0;
  uint32_t connect_timeout_ms = 0;
  bool trust = false;
  uint8_t route = 0;
};
struct SendBytes {  // 2
  Bytes bytes;
  uint64_t stream_id = 0;
};
struct CloseStream {  // 3
  uint64_t stream_id = 0;
};
}  // namespace command
using HostCommand = std::variant<command::StoreWrite, command::OpenStream, command::SendBytes,
                                 command::CloseStream>;

// ---- EngineEvent ----
// The document a fetch job accepted, with the source that gave it.
struct FetchResult {
  std::string document;
  std::string signature;
  int64_t generated_at = 0;  // seconds since 1970
  uint8_t source = 0;        // 0 the catalog host, 1 the storage host
};
// Two fetch reasons beyond the reason codes, carried in a FetchReply as the same byte: the
// document was not newer than the one held or accepted before, or its signature or content was
// not accepted.
inline constexpr service::ReasonCode kFetchNotNewer = static_cast<service::ReasonCode>(77);
inline constexpr service::ReasonCode kFetchNotAccepted = static_cast<service::ReasonCode>(78);
// "fetch.not_newer", "fetch.not_accepted", else the reason code's own text.
std::string_view fetch_reason_text(service::ReasonCode reason);

namespace event {
struct RoadPlans {  // 0
  uint64_t id = 0;
  std::vector<ConnectPlan> plans;
};
struct CountryLabel {  // 1
  uint64_t id = 0;
  std::string label;
  bool known = false;
};
struct FetchReply {  // 2
  int64_t id = 0;
  tl::expected<FetchResult, service::ReasonCode> outcome;
};
struct Status {  // 3
  uint8_t state = 0;
  uint8_t detail = 0;
};
struct StreamData {  // 4
  uint64_t request_id = 0;
  Bytes bytes;
};
struct StreamClosed {  // 5
  uint64_t request_id = 0;
  uint8_t reason = 10;
};
struct QueueResult {  // 6
  uint64_t id = 0;
  uint8_t result = 0;  // 0 accepted, 1 delivered, 2 refused
};
struct EdgesDue {};           // 7
struct ReportTokenNeeded {};  // 8
struct ReportTokenRequest {   // 9
  std::vector<std::string> blinded;
  uint64_t expiry = 0;  // whole seconds since 1970
};
struct QueueProgress {  // 10
  uint16_t answered = 0;
  uint16_t status = 0;
  uint8_t failed = 0;
};
struct Response {  // the answer to a Request
  uint64_t id = 0;
  tl::expected<service::ApiResponse, service::ReasonCode> outcome;
  std::optional<ConnectPlan> plan;  // the road of the attempt that ended it, when one ran
};
}  // namespace event

using EngineEvent = std::variant<event::RoadPlans, event::CountryLabel, event::FetchReply,
                                 event::Status, event::StreamData, event::StreamClosed,
                                 event::QueueResult, event::EdgesDue, event::ReportTokenNeeded,
                                 event::ReportTokenRequest, event::QueueProgress, event::Response>;

using EngineAction = std::variant<HostCommand, EngineEvent>;

}  // namespace zq::engine
