// Route improvement: the connect body that re-plans the route to the same exit,
// built here for the executor's connect and for a replan while a session runs.
//
// I/O contract: replan reads the observation state (under its mutex, only while
// it looks up the country label) and nothing else outside its arguments. The
// body carries the session's public key and the meeting key's public half; the
// authorization it comes with is a bearer ticket and stays in its wiped buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/exec.h"
#include "base/secret.h"
#include "service/connect.h"
#include "service/voucher.h"

namespace zq::agent {

// What one connect body is built from.
struct ReplanFacts {
  const service::Voucher &voucher;
  std::string_view location;
  HopsChoice hops;
  std::optional<std::string> transit_cc;  // upper case, as sent
  bool carrier_allowance = false;         // the quota lets the carrier race
  bool fwd = false;                       // forwarding asked for once
  bool manual = false;                    // manual routing (zq.conf or --manual)
  bool no_auto_switch = false;            // automatic switching off (zq.conf or the option)
  const Secret<32> &meet_secret;
  int64_t now = 0;  // Unix seconds, for the day of the country label
};

// The connect body and its authorization: build_connect_request with
// client_caps (carrier race = the carrier allowance; forwarding; both
// transit-pair arguments = a transit country is sent on a multi-hop route;
// observations while active) and "replan_v1" unless manual routing or no
// automatic switching; then "route": "manual" with manual routing, and
// "cc_label" when observations are active and a label is stored for this ticket
// today. The body stays compact with its members in ascending byte order.
service::ConnectRequest replan(const ReplanFacts &facts);

}  // namespace zq::agent
