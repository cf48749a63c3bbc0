// The one way the engine host opens a TCP connection: marked for the router's policy routing,
// bounded in time, and closed again on any failure.
#pragma once

#include <cstdint>
#include <tl/expected.hpp>

#include "base/io_error.h"
#include "base/socket_address.h"
#include "base/unique_fd.h"

namespace zq::engine_host {

// A close-on-exec TCP socket of the address's family, with SO_MARK when `mark` is not 0,
// connected within `timeout_ms` (at least 1 ms), with TCP_NODELAY on. Any failing step closes
// the socket and returns its error; a connect that does not finish in time is "connect timed
// out" (TimedOut).
tl::expected<UniqueFd, IoError> open_tcp_socket(uint32_t mark, const SocketAddr& address,
                                                int64_t timeout_ms);

}  // namespace zq::engine_host
