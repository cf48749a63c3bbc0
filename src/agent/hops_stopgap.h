// Stop-gap until the connect attempt's helpers land: the exit element of a hop list and a tcp
// road's credentials, with the signatures that code gives them.
#pragma once

#include <optional>
#include <string_view>

#include "base/json.h"
#include "base/secret.h"

namespace zq::agent {

std::optional<json::Json> parse_hops(std::string_view text);

struct TcpRoadCredentials {
  SecretBytes ticket;
  Secret<32> key;
};

}  // namespace zq::agent
