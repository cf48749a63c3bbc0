// Small lookups over the catalog that several subsystems share: a market by key, a location by
// identifier, the reach check's "ok cc=" answer and a list of address texts. The place view of
// all locations (location_views) sits beside them in location_view.h. No I/O; the results point
// into the catalog the caller holds.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_address.h"
#include "service/catalog_policies.h"
#include "service/catalog_records.h"
#include "service/location_view.h"

namespace zq::service {

// The market named by `key` in upper case (ASCII letters only); else the one named "default";
// else none. A market whose name has lower-case letters is reachable only as "default".
const Market* market_for(const std::map<std::string, Market>& markets, std::string_view key);

// The first location whose `id` equals `id` exactly; none otherwise.
const Location* find_location(std::span<const Location> locations, std::string_view id);

// The country code of a reach-check answer: the body is exactly "ok cc=" and two ASCII capital
// letters other than "XX" (the service's word for "unknown", which gives none rather than a
// code). No trailing line feed, nothing longer.
std::optional<std::string> parse_ok_cc(std::string_view body);

// The addresses the texts hold, in order: each text trimmed of surrounding white space and read
// as one IPv4 or IPv6 address; texts that do not read are skipped.
std::vector<IpAddress> parse_ip_list(std::span<const std::string> texts);

// An epoch a ticket of `tier` can be blinded against at `now` (UTC seconds): its tier, started_at
// <= now < expires_at, and an spki that decodes as standard padded base64. Reads only its
// arguments.
bool epoch_usable(Tier tier, int64_t now, const Epoch& epoch);

// The ticket-issuing epoch for `tier` at `now`: of the usable epochs, the greatest by started_at,
// then expires_at, then id (byte-wise); of equal ones the later in the list. None without a
// usable epoch. Called by the agent's ticket issue and the probe tool on their own threads.
// This is also the one `live_epoch_for`: no second chooser is to be written.
const Epoch* live_epoch(std::span<const Epoch> epochs, Tier tier, int64_t now);

}  // namespace zq::service
