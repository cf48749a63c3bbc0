/*
 * Formats dial options for a log line: each optional part prints only whether it is set, and the
 * credentials print a redacted marker in place of their value.
 */
#include "carrier/road_opener.h"

#include <fmt/format.h>

namespace zq::carrier {

std::string road_dial_options_debug(const RoadDialOptions& o) {
  // The ticket and its key show presence alone, so their text never reaches the formatted string.
  const auto secret = [](bool present) { return present ? "Some(<redacted>)" : "None"; };
  return fmt::format(
      "RoadDialOptions {{ tls: {}, ticket: {}, ticket_key: {}, extra_header: {}, "
      "tcp_connect_hook: {}, resolve_hook: {} }}",
      o.tls ? "Some(..)" : "None", secret(o.ticket.has_value()), secret(o.ticket_key.has_value()),
      o.extra_header ? "Some(" + o.extra_header->debug_string() + ")" : std::string("None"),
      o.tcp_connect_hook ? "Some(..)" : "None", o.resolve_hook ? "Some(..)" : "None");
}

}  // namespace zq::carrier
