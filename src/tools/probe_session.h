// Where a `zq probe` session comes from and how it is kept between runs: a ticket minted with a
// test-cohort identity and connected on the node, the lab's files, and the hold file
// "<hold>/<node>.json" that lets repeated rounds reuse one ticket.
//
// I/O contract. probe_ticket blocks on the catalog fetch and the service calls of its transport
// (20 s for the issue, 20 s for the connect); it never writes into the identity directory: the
// hold file is the minted voucher's only store. hold_files writes one file (and the directory);
// read_held only reads. The hold file holds three private keys (the session key in "conf",
// "meet_eph" and the voucher's "sk_priv"): it is created 0600, the texts that carry them are
// wiped, and nothing here logs them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "agent/connect.h"
#include "agent/signed_call.h"
#include "base/secret.h"
#include "cli/command_line.h"
#include "service/catalog.h"
#include "service/transport.h"

namespace zq::tools {

using agent::ProbeSession;

inline constexpr uint32_t kHeldVersion = 1;
// A "<node>.tmp" older than this is the leftover of a killed run (the vantage kills a probe
// after 90 s); a younger one is another run writing the same node.
inline constexpr int64_t kHoldTmpStaleSecs = 120;
inline constexpr int64_t kProbeIssueWaitMs = 20'000;

// The service as one probe run reaches it: the transport of the engine stack that fetched the
// verified catalog, and that catalog.
struct ProbeStack {
  std::unique_ptr<service::ServiceTransport> transport;
  service::Catalog catalog;
};
// One catalog fetch with the probe's socket mark at `now` (Unix seconds); its error is the
// fetch's text as it stands.
using CatalogOnce =
    std::function<tl::expected<ProbeStack, std::string>(uint32_t mark, int64_t now)>;

// The catalog fetch over the program's one-shot engine stack (fetch_catalog_once).
tl::expected<ProbeStack, std::string> fetch_probe_stack(uint32_t mark, int64_t now);

struct TicketEnv {
  CatalogOnce fetch_catalog = fetch_probe_stack;
  // The probe's own clock and random source: the system's.
  const agent::AgentIo& io = agent::system_agent_io();
};

// The session of --identity (a minted ticket connected on --node) or of --lab-conf/--lab-hop.
// Identity errors: "{dir} holds no machine key: register the identity with `zq up` first", the
// key and catalog errors as they stand, "a ticket: {}" around the epoch, blinding and issue
// steps, then connect_session's. Lab errors: "reading {}: {}", "parsing {}: {}", "not base64url",
// "--tcp-sk-pub is not 32 bytes".
tl::expected<ProbeSession, std::string> probe_ticket(const cli::ProbeCommand& options,
                                                     const TicketEnv& env);

// "<hold>/<node>.json"; "--node is not a plain node id" unless the node is 1 or more ASCII
// letters, digits and "-". Touches no file.
tl::expected<std::string, std::string> held_session_path(const std::string& hold,
                                                         std::string_view node);

// The Held record of a session, as compact JSON in its key order: "v", "conf", "hop", "ticket",
// "sk_pub", "meet_eph" and, with a voucher, "voucher" in state.json's form.
SecretText held_text(const ProbeSession& session);
// The session a hold file's text holds; none when it is unusable (not a JSON object, "v" other
// than 1, exactly one of "ticket" and "sk_pub", base64url that does not decode, an "sk_pub" or
// "meet_eph" not of 32 bytes, a "conf" that does not parse, a "voucher" that does not read).
std::optional<ProbeSession> parse_held(std::string_view text);

// Creates the hold directory when missing (mode 0700 then), writes "<node>.tmp" exclusively with
// mode 0600 and renames it over "<node>.json", without syncs. A leftover "<node>.tmp" older than
// 120 s is removed first; a younger one fails the save. Errors: "creating the hold directory:
// {}", "hold directory mode: {}", "saving the held session: {}".
tl::expected<void, std::string> hold_files(const std::string& hold, std::string_view node,
                                           const ProbeSession& session);

// The held session at `path`; none when the file is missing, unreadable or unusable.
std::optional<ProbeSession> read_held(const std::string& path);

// URL-safe base64, trailing "=" ignored; "not base64url" otherwise.
tl::expected<std::vector<uint8_t>, std::string> decode_base64url(std::string_view text);

}  // namespace zq::tools
