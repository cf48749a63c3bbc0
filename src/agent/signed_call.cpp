/*
 * Sends the agent's device-signed JSON POSTs to the api host and wraps them in the one
 * authenticated call that may re-register the device. post_signed_json signs, sends and turns the
 * answer into a SignedReply through signed_reply_of and retry_after_of. cp_authed_request calls
 * it, and on a refusal whose outcome the registration book answers Again, it registers once
 * through record_registration and sends the same request a second time. Both attempts update the
 * DeviceRegistration's book, which the main loop keeps across calls, so its back-off carries into
 * later calls.
 */
#include "agent/signed_call.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <span>

#include "agent/agent_io.h"
#include "agent/log_targets.h"
#include "agent/register.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "engine_host/engine_conn.h"
#include "service/api_route.h"
#include "service/reason_code.h"

namespace zq::agent {

std::optional<int64_t> retry_after_of(const service::ApiResponse& response) {
  for (const auto& [name, value] : response.headers) {
    // Only the first header named retry-after in any case is looked at; if its value does not
    // read, the answer is none even when a later one would.
    if (!ascii_iequals(name, "retry-after")) continue;
    const auto seconds = service::parse_retry_after(trim(value));
    // Delta-seconds above the signed 64-bit maximum are refused rather than wrapped into a
    // negative number.
    if (!seconds || *seconds > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return std::nullopt;
    return static_cast<int64_t>(*seconds);
  }
  return std::nullopt;
}

SignedReply signed_reply_of(const service::ApiResponse& response) {
  // The body bytes are read as unsigned bytes only to pass them to utf8_lossy; the status is
  // copied unchanged.
  const auto* bytes = reinterpret_cast<const uint8_t*>(response.body.data());
  return SignedReply{engine_host::utf8_lossy(std::span(bytes, response.body.size())),
                     response.status, retry_after_of(response)};
}

service::ServiceTransport& CallContext::transport() const {
  // A broken invariant of the caller, not a failure of the service.
  if (io.transport == nullptr) std::abort();
  return *io.transport;
}

uint64_t random_u64_or_zero(const AgentIo& io) {
  uint8_t bytes[8];
  uint64_t out = 0;
  // An empty fill function and a refused fill both leave the result at 0.
  if (io.fill && io.fill(std::span<uint8_t>(bytes))) {
    // The bytes are read most significant first: bytes 01 02 00 00 00 00 00 00 give
    // 0x0102000000000000.
    for (uint8_t b : bytes) out = (out << 8) | b;
  }
  return out;
}

tl::expected<SignedReply, std::string> post_signed_json(service::ServiceTransport& transport,
                                                        const service::DeviceKey& key,
                                                        std::string_view path,
                                                        std::string_view body, bool with_device,
                                                        int64_t deadline_ms, const AgentIo& io) {
  const int64_t now_ms = io.wall_ms();
  // A wall clock before the epoch is clamped to 0 so the unsigned signing time cannot wrap;
  // milliseconds are truncated to whole seconds.
  const uint64_t now_s = now_ms < 0 ? 0 : static_cast<uint64_t>(now_ms / 1000);
  auto headers =
      service::sign_request_headers(key, "POST", path, body, now_s, with_device, io.fill);
  if (!headers)
    return tl::unexpected(
        fmt::format("signing {}: {}", path, service::reason_code_variant_name(headers.error())));
  service::ApiRequest request{"POST",
                              std::string(service::service_host(service::HostRole::Api).host),
                              std::string(path), *std::move(headers), std::string(body)};
  // The Content-Type header is added after sign_request_headers has built the signing headers, so
  // it follows them in the request.
  request.headers.emplace_back("Content-Type", "application/json");
  // The request prints redacted: no nonce, signature or body reaches the log.
  ZQ_LOG(Trace, kSignedCallTarget, "signed call", {"request", request});
  auto response = transport.exchange(request, deadline_ms);
  if (!response)
    return tl::unexpected(
        fmt::format("POST {}: {}", path, service::reason_code_str(response.error())));
  ZQ_LOG(Trace, kSignedCallTarget, "signed call answered", {"path", path},
         {"status", response->status});
  return signed_reply_of(*response);
}

tl::expected<SignedReply, std::string> cp_authed_request(CallContext& ctx,
                                                         DeviceRegistration& registration,
                                                         std::string_view path,
                                                         std::string_view body, bool with_device,
                                                         int64_t deadline_ms) {
  auto first =
      post_signed_json(ctx.transport(), ctx.key, path, body, with_device, deadline_ms, ctx.io);
  if (!first) return first;
  // A transport failure, any status below 400, or a refusal of the register call itself goes back
  // to the caller unchanged.
  if (path == kRegisterPath || first->status < 400) return first;

  const std::string register_text = register_body(ctx.key, registration.platform);
  // The stamp's time and random value are taken once and serve both the refusal's book entry and
  // the re-registration.
  const ApiCallStamp stamp = new_call_stamp(service::device_id(ctx.key), ctx.io);
  const service::ReasonCode reason = service::reason_of_error_body(first->body);
  // Only the refusal goes into the book: the refused call's own status would start a back-off
  // that forbids the very re-registration it asks for.
  const service::ApiApplied refused = service::apply_api_outcome(
      registration.book, stamp.device_id, stamp.now, stamp.random, service::ApiRefused{reason});
  registration.book = refused.sync;
  // When the book does not answer Again, for example while its back-off runs, the first refused
  // reply is answered and nothing is re-registered.
  if (refused.verdict != service::ApiVerdict::Again) return first;

  // The marker file's removal result is ignored; a missing marker is no error here.
  if (reason == service::ReasonCode::CpDeviceUnknown && registration.marker)
    (void)std::remove(registration.marker->c_str());
  ZQ_LOG(Info, kSignedCallTarget, "the service asks for a new registration", {"path", path},
         {"code", service::reason_code_str(reason)});
  auto registered = record_registration(registration, stamp, ctx, build_register_request);
  // Only a re-registration that got no answer stops the call; a re-registration the service
  // refused still lets the second attempt go out.
  if (!registered && registered.error().transport)
    return tl::unexpected(
        fmt::format("POST {}: {} (register: {})", path, first->status, registered.error().text));

  // The second attempt is never followed by another re-registration, which keeps it to one per
  // call.
  auto second =
      post_signed_json(ctx.transport(), ctx.key, path, body, with_device, deadline_ms, ctx.io);
  if (!second) return second;
  // A fresh stamp is taken because time has passed since the first call; the reason read from the
  // second body goes into the book.
  const ApiCallStamp again = new_call_stamp(stamp.device_id, ctx.io);
  registration.book = service::apply_api_outcome(
                          registration.book, again.device_id, again.now, again.random,
                          service::ApiRefused{service::reason_of_error_body(second->body), true})
                          .sync;
  return second;
}

tl::expected<SignedReply, std::string> cp_call(CallContext& ctx, std::string_view path,
                                               std::string_view body) {
  // The deadline is absolute: the wall clock now plus 20 000 ms, and it covers both attempts and
  // the re-registration between them.
  return cp_authed_request(ctx, ctx.registration, path, body, true,
                           ctx.io.wall_ms() + kAccountCallTimeoutMs);
}

}  // namespace zq::agent
