// The host a role's requests are addressed to, as the engine writes it, for the engine's tests.
#pragma once

#include <string>

#include "service/api_route.h"

namespace zq::engine {

inline std::string host_of(service::HostRole role) {
  return std::string(service::service_host(role).host);
}

}  // namespace zq::engine
