// The service transport over the engine: a request goes through the engine driver's blocking
// request, and the engine's answer comes back as the transport's answer.
#pragma once

#include "engine_host/driver.h"
#include "service/transport.h"

namespace zq::engine_host {

class EngineTransport : public service::ServiceTransport {
 public:
  // The handle must outlive the transport.
  explicit EngineTransport(DriverHandle& handle) : handle_(handle) {}
  // The engine answers no later than the deadline; a driver shut down under the call gives
  // cp.internal.
  tl::expected<service::ApiResponse, service::ReasonCode> exchange(
      const service::ApiRequest& request, int64_t deadline_unix_ms) override;

 private:
  DriverHandle& handle_;
};

}  // namespace zq::engine_host
