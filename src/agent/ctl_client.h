// The client side of the control socket: one request to a running `zq up --ctl`, one reply.
//
// Client error words: "not_running" (the socket's directory is not root's own real directory,
// or the socket cannot be reached or written), "no_reply" (no reply line, or one that is not a
// Reply), "internal" (the request cannot be written).
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "agent/ctl_protocol.h"

namespace zq::agent {

// The longest reply line the client reads.
inline constexpr size_t kCtlMaxReply = 65536;

// A reply line (without its newline) read strictly: "ok" required and boolean, "error" text or
// null, "data" any value, other keys ignored; a repeated key, a wrong type, text after the
// object, bytes that are not UTF-8 or an empty line give "no_reply".
tl::expected<Reply, std::string> parse_ctl_reply(std::string_view line);

// One exchange over "<dir>/<iface>.ctl". The directory is checked first: a symlink, something
// that is not a directory or a directory not owned by root answers "not_running" without
// connecting, so an account number never goes to a socket another user put in place.
tl::expected<Reply, std::string> ctl_client(std::string_view iface, const Request& request,
                                            const std::string& dir = device::kUapiSocketDir);

}  // namespace zq::agent
