// The service transport of a field tool: requests go through an engine stack that the transport
// owns, so the stack lives exactly as long as the tool holds the transport.
#pragma once

#include <cstdint>
#include <memory>
#include <tl/expected.hpp>
#include <utility>

#include "engine_host/driver.h"
#include "engine_host/engine_transport.h"
#include "service/transport.h"

namespace zq::tools {

class StackTransport final : public service::ServiceTransport {
 public:
  explicit StackTransport(std::unique_ptr<engine_host::DriverHandle> handle)
      : handle_(std::move(handle)), inner_(*handle_) {}
  tl::expected<service::ApiResponse, service::ReasonCode> exchange(
      const service::ApiRequest& request, int64_t deadline_unix_ms) override {
    return inner_.exchange(request, deadline_unix_ms);
  }

 private:
  std::unique_ptr<engine_host::DriverHandle> handle_;
  engine_host::EngineTransport inner_;
};

}  // namespace zq::tools
