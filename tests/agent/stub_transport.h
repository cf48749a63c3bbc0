// A service transport for the agent's tests: it answers what the test sets, runs a look at the
// moment a request leaves and keeps every request.
#pragma once

#include <functional>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "service/transport.h"

namespace zq::agent::test {

struct StubTransport : service::ServiceTransport {
  explicit StubTransport(tl::expected<service::ApiResponse, service::ReasonCode> first)
      : answer(std::move(first)) {}
  tl::expected<service::ApiResponse, service::ReasonCode> answer;
  std::function<void(const service::ApiRequest &)> on_send;
  std::vector<service::ApiRequest> sent;
  tl::expected<service::ApiResponse, service::ReasonCode> exchange(const service::ApiRequest &r,
                                                                   int64_t) override {
    sent.push_back(r);
    if (on_send) on_send(r);
    return answer;
  }
};

}  // namespace zq::agent::test
