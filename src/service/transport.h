// The one seam through which the program's requests to its service leave. This library only
// declares it and does no I/O: the control-plane engine's blocking request implements it, the
// agent's signed calls and the field tools call it, and tests put a plain-HTTP stand-in behind
// it (tests/support/plain_http_transport.h).
#pragma once

#include <cstdint>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "service/reason_code.h"

namespace zq::service {

// One request to a service host. The host is the bare host name of a service host row; the
// path carries any query; headers go out in the order given (an implementation supplies "host"
// and "content-length" itself and drops the caller's own).
struct ApiRequest {
  std::string method;
  std::string host;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The service's answer: any status, redirects included (none is followed). Header names are
// lower case, in the order they were answered.
struct ApiResponse {
  uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header of this lower-case name; empty when absent.
  std::string header(std::string_view lower_name) const {
    for (const auto& [n, v] : headers)
      if (n == lower_name) return v;
    return {};
  }
};

class ServiceTransport {
 public:
  virtual ~ServiceTransport() = default;
  // Sends `request` and waits for its answer until `deadline_unix_ms` (wall clock, milliseconds
  // since 1970). An answer of any status is a value; a ReasonCode means that no whole answer
  // came (cp.unreachable and the like), and the caller treats it as a transport failure (the
  // `failed` outcome of api_outcome.h). A body is never handed over cut off or beyond the
  // route's body cap.
  virtual tl::expected<ApiResponse, ReasonCode> exchange(const ApiRequest& request,
                                                         int64_t deadline_unix_ms) = 0;
};

}  // namespace zq::service
