// The one seam through which the program's requests to its service leave. This library only
// declares it and does no I/O: the control-plane engine's blocking request implements it, the
// agent's signed calls and the field tools call it, and tests put a plain-HTTP stand-in behind
// it (tests/support/plain_http_transport.h).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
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

// Header names whose values are credentials: "authorization" (tickets and tokens) and the
// device-signed "x-zq-" headers, whose nonce and signature can be replayed within their minute.
// Any ASCII case.
inline bool is_credential_header(std::string_view name) {
  auto lower_eq = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char c = a[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != b[i]) return false;
    }
    return true;
  };
  return lower_eq(name, "authorization") ||
         (name.size() >= 5 && lower_eq(name.substr(0, 5), "x-zq-"));
}

// The only printable form of a request: credential header values and any body show as
// "<redacted>", so no ticket, token, key or report text reaches a log.
inline std::string redacted_text(const ApiRequest& r) {
  std::string out = fmt::format("{} {}{} headers=[", r.method, r.host, r.path);
  for (size_t i = 0; i < r.headers.size(); ++i) {
    const auto& [name, value] = r.headers[i];
    out += fmt::format("{}{}: {}", i ? ", " : "", name,
                       is_credential_header(name) ? std::string_view("<redacted>") : value);
  }
  out +=
      r.body.empty() ? "] body=none" : fmt::format("] body=<redacted> ({} bytes)", r.body.size());
  return out;
}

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

template <>
struct fmt::formatter<zq::service::ApiRequest> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const zq::service::ApiRequest& r, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(zq::service::redacted_text(r), ctx);
  }
};
