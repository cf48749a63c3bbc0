// Device registration: the body and POST of "/v1/device/register", how its answers update the
// registration's outcome book and the "device.registered" marker, and the start-up pass that
// start-up repeats until the device is registered.
//
// The book is updated only through apply_api_outcome. The answers of the register call itself
// are applied as ApiAnswer (ApiFailed when none came): 200, 201 and 409 record the device as
// registered, anything else schedules the next attempt. A marker that cannot be written only
// costs a registration POST at the next start.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "agent/signed_call.h"
#include "service/reason_code.h"

namespace zq::agent {

// What one outcome update is stamped with.
struct ApiCallStamp {
  std::string device_id;  // 64 lowercase hex digits
  int64_t now = 0;        // Unix seconds
  uint64_t random = 0;    // eight fresh random bytes; 0 when the source refused
};
ApiCallStamp new_call_stamp(std::string device_id, const AgentIo& io);

// {"mk_pub":"<64 hex of the public key>","platform":"<platform>"}; neither needs escaping (the
// platform is 1 to 16 lowercase letters or digits).
std::string register_body(const service::DeviceKey& key, std::string_view platform);

// A register POST: the service's answer, or the reason none came.
using RegisterPost =
    std::function<tl::expected<SignedReply, service::ReasonCode>(CallContext&, std::string_view)>;

// POST "/v1/device/register" without the device header, deadline 20 s from now; any error text
// becomes cp.unreachable. The re-registration inside cp_authed_request uses it.
tl::expected<SignedReply, service::ReasonCode> build_register_request(CallContext& ctx,
                                                                      std::string_view body);

// The start-up registration: the same POST through cp_authed_request (which never re-registers
// the register path). Sets ctx.registration_attempted; logs a new registration, and for a 409
// "device already registered" with the linked flag (handed to ctx.on_linked) and the account's
// last four characters (empty in on-demand pairing mode).
tl::expected<SignedReply, service::ReasonCode> register_device(CallContext& ctx,
                                                               std::string_view body);

struct RegistrationError {
  std::string text;        // "<dotted reason>" or "<dotted reason> (status <n>)"
  bool transport = false;  // no answer came
};
// Posts with `post`, applies its outcome to the book, and when the book now holds the stamp's
// device identifier writes it to the marker (when the registration has one).
tl::expected<void, RegistrationError> record_registration(DeviceRegistration& registration,
                                                          const ApiCallStamp& stamp,
                                                          CallContext& ctx,
                                                          const RegisterPost& post);

struct RegistrationPassResult {
  bool registered = false;
  std::string error;   // why not, when not registered
  int64_t wait_s = 0;  // seconds until the next pass, at least 1, when not registered
};
// One start-up pass over ctx.registration: a marker holding this device's identifier counts as
// registered without a POST; otherwise the book decides whether to POST now or wait out the
// last failure.
RegistrationPassResult registration_pass(CallContext& ctx);

}  // namespace zq::agent
