/*
 * Registers this device with the service and remembers it across starts. registration_pass is the
 * start-up entry: it treats a marker file holding this device's identifier as registered, then
 * asks apply_api_outcome with ApiCheck whether a POST is due. When one is, record_registration
 * posts through register_device, turns the answer or the transport failure into an ApiOutcome, and
 * stores the updated book back into ctx.registration. Success is judged only by whether the book's
 * applied identifier equals the stamp's, and only then is the marker written.
 * build_register_request is a plain signed POST that skips cp_authed_request.
 */
#include "agent/register.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "agent/log_targets.h"
#include "agent/state_files.h"
#include "base/file_read.h"
#include "base/log.h"
#include "base/text.h"
#include "service/api_answers.h"

namespace zq::agent {

namespace {

// Negative wall-clock readings clamp to 0; otherwise milliseconds are truncated to seconds, e.g.
// 1999 gives 1.
int64_t unix_secs_of_ms(int64_t ms) { return ms < 0 ? 0 : ms / 1000; }

// The 409 answer's facts; a body that does not decode counts as not linked, without last four.
service::DeviceExists exists_of(std::string_view body) {
  auto exists = service::decode_device_exists(body);
  // A body that does not decode yields a default DeviceExists rather than an error, so the 409 log
  // line and on_linked still run.
  return exists ? *exists : service::DeviceExists{};
}

void log_register_answer(const CallContext& ctx, const SignedReply& reply) {
  if (reply.status == 200 || reply.status == 201) {
    ZQ_LOG(Info, kUpTarget, "registered a new device");
  } else if (reply.status == 409) {
    const service::DeviceExists exists = exists_of(reply.body);
    // In on-demand pairing mode the account's last four are left out of the log.
    const std::string account =
        ctx.on_demand_pairing ? std::string() : exists.account_id_last4.value_or("");
    ZQ_LOG(Info, kUpTarget, "device already registered", {"linked", exists.linked},
           {"account", account});
    // on_linked is optional and fires only on 409, with the decoded linked flag.
    if (ctx.on_linked) ctx.on_linked(exists.linked);
  }
}

}  // namespace

ApiCallStamp new_call_stamp(std::string device_id, const AgentIo& io) {
  // A single wall-clock reading and one random draw stamp every book update of the pass, so the
  // query and the later answer share the same now.
  return ApiCallStamp{std::move(device_id), unix_secs_of_ms(io.wall_ms()), random_u64_or_zero(io)};
}

std::string register_body(const service::DeviceKey& key, std::string_view platform) {
  // The doubled braces are fmt's escapes for the literal JSON braces; the public key goes in as
  // hex.
  return fmt::format(R"({{"mk_pub":"{}","platform":"{}"}})", service::hex_encode(key.public_key()),
                     platform);
}

tl::expected<SignedReply, service::ReasonCode> build_register_request(CallContext& ctx,
                                                                      std::string_view body) {
  auto reply = post_signed_json(ctx.transport(), ctx.key, kRegisterPath, body, false,
                                ctx.io.wall_ms() + kAccountCallTimeoutMs, ctx.io);
  // Every transport failure collapses to CpUnreachable, so the cause in the error text is lost
  // here.
  if (!reply) return tl::unexpected(service::ReasonCode::CpUnreachable);
  return *std::move(reply);
}

tl::expected<SignedReply, service::ReasonCode> register_device(CallContext& ctx,
                                                               std::string_view body) {
  // A registration of its own: the register path never re-registers, so its book stays unused.
  DeviceRegistration own{ctx.registration.platform, {}, std::nullopt};
  // Set before the call, so a POST that fails still counts as attempted.
  ctx.registration_attempted = true;
  auto reply = cp_authed_request(ctx, own, kRegisterPath, body, false,
                                 ctx.io.wall_ms() + kAccountCallTimeoutMs);
  if (!reply) return tl::unexpected(service::ReasonCode::CpUnreachable);
  log_register_answer(ctx, *reply);
  return *std::move(reply);
}

tl::expected<void, RegistrationError> record_registration(DeviceRegistration& registration,
                                                          const ApiCallStamp& stamp,
                                                          CallContext& ctx,
                                                          const RegisterPost& post) {
  const auto answer = post(ctx, register_body(ctx.key, registration.platform));
  service::ApiOutcome outcome;
  if (answer) {
    std::optional<uint64_t> delay;
    // Only a present retry_after becomes the outcome's delay; an answer without one leaves the
    // book to choose the wait.
    if (answer->retry_after) delay = static_cast<uint64_t>(*answer->retry_after);
    outcome = service::ApiAnswer{answer->status, delay};
  } else {
    outcome = service::ApiFailed{answer.error()};
  }
  // Only the updated book is kept from apply_api_outcome; its verdict is not needed after a real
  // answer.
  registration.book = service::apply_api_outcome(registration.book, stamp.device_id, stamp.now,
                                                 stamp.random, outcome)
                          .sync;

  if (registration.book.applied == stamp.device_id) {
    if (registration.marker) {
      // A failed marker write only warns and still returns success, because the book in memory
      // already records the device.
      if (auto written = write_file_atomic(*registration.marker, stamp.device_id); !written)
        ZQ_LOG(Warn, kRegisterTarget,
               "recording device registration failed; it will register again at the next start",
               {"error", written.error()});
    }
    return {};
  }
  // With no answer, the error text is the bare dotted reason and transport is true.
  if (!answer)
    return tl::unexpected(
        RegistrationError{std::string(service::reason_code_str(answer.error())), true});
  // With an answer the book did not accept, the reason comes from the error body, e.g. "<reason>
  // (status 500)", and transport is false.
  return tl::unexpected(RegistrationError{
      fmt::format("{} (status {})",
                  service::reason_code_str(service::reason_of_error_body(answer->body)),
                  answer->status),
      false});
}

RegistrationPassResult registration_pass(CallContext& ctx) {
  DeviceRegistration& reg = ctx.registration;
  const std::string id = service::device_id(ctx.key);
  const ApiCallStamp stamp = new_call_stamp(id, ctx.io);

  // The marker is only consulted while the book has no applied identifier, and it must hold
  // exactly this device's identifier after trimming.
  if (!reg.book.applied && reg.marker) {
    if (auto text = read_file_if_exists(*reg.marker);
        text && text->has_value() && trim(**text) == id)
      reg.book.applied = id;
  }

  // An ApiCheck outcome asks the book for a verdict without any network call; the book it returns
  // replaces the stored one even when no POST follows.
  const service::ApiApplied query =
      service::apply_api_outcome(reg.book, id, stamp.now, stamp.random, service::ApiCheck{});
  reg.book = query.sync;
  std::string error;
  if (query.verdict == service::ApiVerdict::Due || query.verdict == service::ApiVerdict::Again) {
    auto recorded = record_registration(reg, stamp, ctx, register_device);
    if (!recorded) error = recorded.error().text;
  } else {
    error = "waiting out the last failure";
  }

  // Registered whether through the marker or through this pass's POST.
  if (reg.book.applied == id) return RegistrationPassResult{true, {}, 0};
  const int64_t now = unix_secs_of_ms(ctx.io.wall_ms());
  // The wait is next_at minus now, but never below 1, e.g. a next_at already 5 s in the past still
  // waits 1 s.
  return RegistrationPassResult{false, std::move(error),
                                std::max<int64_t>(1, reg.book.next_at - now)};
}

}  // namespace zq::agent
