// The client side of the UAPI protocol: one short connection per request to the socket
// "<dir>/<iface>.sock" of a running tunnel interface. Every operation opens its own connection,
// sends the whole request, closes its sending side, reads the whole reply and closes; it blocks
// until the device has answered. Callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "uapi/reply_model.h"

namespace zq::uapi {

// "/var/run/quorvelle": where running devices place their sockets.
std::string uapi_socket_dir();

// The running interfaces in `dir`: every entry whose name has the extension "sock" (text after
// the last "."; a name whose only "." leads it has none), without "." and the extension, sorted
// bytewise. A missing directory gives an empty list; any other failure is the system's text.
tl::expected<std::vector<std::string>, std::string> list_interfaces(const std::string& dir);
// The interfaces a show or diag reads: the one asked for, else every running one in `dir`
// (a listing failure reads "listing interfaces: ...").
tl::expected<std::vector<std::string>, std::string> interfaces_to_read(
    const std::optional<std::string>& iface, const std::string& dir);

// Sends `request` to "<dir>/<iface>.sock" and returns the whole reply. The name must be
// non-empty without "/" or NUL ("invalid interface name"). When the device stops reading early
// (it refuses a request and closes), the reply it wrote is still read and returned, so the
// caller sees the device's errno rather than a broken pipe.
tl::expected<std::string, UapiError> uapi_transact(const std::string& dir, std::string_view iface,
                                                   std::string_view request);

// "get=1\n\n" and the reply model of the answer.
tl::expected<UapiDevice, UapiError> uapi_get(const std::string& dir, std::string_view iface);

// "set=1\n", each line and "\n", then "\n"; the reply's errno decides. Lines must not hold "\n".
tl::expected<void, UapiError> uapi_set(const std::string& dir, std::string_view iface,
                                       const std::vector<std::string>& lines);

// The first line longer than five characters that begins with "errno=" decides: 0 is success,
// another signed 32-bit number the Errno error; a bad number "invalid errno value"; no such line
// "missing errno in uapi response".
tl::expected<void, UapiError> parse_errno(std::string_view reply);

}  // namespace zq::uapi
