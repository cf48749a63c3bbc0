// The agent's device-signed POSTs to the service's account API, and the one authenticated call
// every account operation goes through: when the service has forgotten the device, it registers
// it again (at most once per call, never from the register call itself, and only when the
// registration's back-off allows) and repeats the call once.
//
// I/O contract: every call blocks the calling thread on the transport until an answer comes or
// the deadline (wall clock, Unix milliseconds) passes. An HTTP status of 400 or more is not an
// error here: the SignedReply is answered and the caller reads the status and body. The error
// texts are for transport and signing failures only:
//   "signing <path>: <variant name>"   nothing was sent (the random source refused);
//   "POST <path>: <dotted reason>"     no whole answer came;
//   "POST <path>: <status> (register: <error>)"  the call was refused and the re-registration
//                                      it needed got no answer.
// Nothing here logs the device secret, a nonce or a signature.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "agent/agent_io.h"
#include "service/api_outcome.h"
#include "service/device_key.h"
#include "service/transport.h"

namespace zq::agent {

inline constexpr std::string_view kRegisterPath = "/v1/device/register";
inline constexpr std::string_view kRegisteredMarkerFile = "device.registered";
// Every account call's time limit.
inline constexpr int64_t kAccountCallTimeoutMs = 20'000;

// The answer of a device-signed POST.
struct SignedReply {
  std::string body;  // invalid UTF-8 replaced
  uint16_t status = 0;
  // The first "retry-after" header (any case), trimmed, when it holds delta-seconds that fit a
  // signed 64-bit value; none for an HTTP date or anything else.
  std::optional<int64_t> retry_after;

  bool operator==(const SignedReply&) const = default;
};

// retry_after as defined above, over the answer's headers in order.
std::optional<int64_t> retry_after_of(const service::ApiResponse& response);
SignedReply signed_reply_of(const service::ApiResponse& response);

// One per agent, kept by the main loop for its whole life: its book's back-off also holds back
// the re-registration inside later authenticated calls.
struct DeviceRegistration {
  std::string platform;               // the --platform word
  service::ApiSync book;              // the registration's outcome book
  std::optional<std::string> marker;  // path of "device.registered"; none: not remembered
};

// Eight bytes of io's random fill read as one number; 0 when the source refuses (the callers'
// values only spread or stamp, so they carry on without one).
uint64_t random_u64_or_zero(const AgentIo& io);

// What the account calls share, handed around instead of long argument lists.
struct CallContext {
  const service::DeviceKey& key;
  DeviceRegistration& registration;
  // Told the linked flag of a "device already registered" answer.
  std::function<void(bool linked)> on_linked;
  // The account's last four characters are not logged in on-demand pairing mode.
  bool on_demand_pairing = false;
  // Set by register_device: a registration POST was sent in this start.
  bool registration_attempted = false;
  // The calls' transport, wall clock (Unix milliseconds), random fill (nonces and stamps) and the
  // state directory; outlives the context.
  const AgentIo& io;

  // The io's transport; a context is only made once the io has one (none aborts).
  service::ServiceTransport& transport() const;
};

// Signs the POST with the device key (with the "X-ZQ-Device" header when asked), adds
// "Content-Type: application/json" after the signing headers, and sends it to the api host.
tl::expected<SignedReply, std::string> post_signed_json(service::ServiceTransport& transport,
                                                        const service::DeviceKey& key,
                                                        std::string_view path,
                                                        std::string_view body, bool with_device,
                                                        int64_t deadline_ms, const AgentIo& io);

// The signed POST with its one re-registration through `registration` (see the contract above).
// On cp.device_unknown the registration's marker is removed before it registers again.
tl::expected<SignedReply, std::string> cp_authed_request(CallContext& ctx,
                                                         DeviceRegistration& registration,
                                                         std::string_view path,
                                                         std::string_view body, bool with_device,
                                                         int64_t deadline_ms);

// cp_authed_request with the context's registration, the device header and a 20 s deadline.
tl::expected<SignedReply, std::string> cp_call(CallContext& ctx, std::string_view path,
                                               std::string_view body);

}  // namespace zq::agent
