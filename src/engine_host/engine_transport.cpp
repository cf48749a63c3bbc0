/*
 * Implements the service transport's exchange by forwarding each request to the driver's blocking
 * request and returning only its outcome.
 */
#include "engine_host/engine_transport.h"

namespace zq::engine_host {

tl::expected<service::ApiResponse, service::ReasonCode> EngineTransport::exchange(
    const service::ApiRequest& request, int64_t deadline_unix_ms) {
  return request_blocking(handle_, request, deadline_unix_ms).outcome;
}

}  // namespace zq::engine_host
