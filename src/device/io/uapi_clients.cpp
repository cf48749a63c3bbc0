/*
 * Runs UAPI clients on one LocalServer thread with one service that answers each finished request
 * at once, caps open clients at kMaxClients, and turns a failed thread start into an EventQueue
 * error.
 */
#include "device/io/uapi_clients.h"

#include "device/log_targets.h"

namespace zq::device {

UapiClients::UapiClients(BeginRequest begin, Answer answer, UapiClientLimits limits)
    : server_("quor-uapi", kNoiseLog) {
  LocalService s;
  s.begin = std::move(begin);
  s.answer = [answer = std::move(answer)](LocalRequest& r) { return LocalAnswer::now(answer(r)); };
  s.limits = limits;
  s.max_clients = kMaxClients;
  service_ = server_.add_service(std::move(s));
}

tl::expected<void, DeviceError> UapiClients::start() {
  auto started = server_.start();
  if (!started)
    return tl::unexpected(DeviceError::os(DeviceError::Kind::EventQueue, started.error()));
  return {};
}

void UapiClients::add(UniqueFd connection) { server_.add(service_, std::move(connection)); }

}  // namespace zq::device
