// `zq probe`: one real connection to one exit node on one road, printed as one JSON verdict
// line. This is the driver around the run: the object URL checked and split, the session taken
// from the hold file or minted (probe_session.h), the held session bound again or replaced when
// it got no handshake, and the verdict line written.
//
// I/O contract: the verdict line goes to the output stream, the "not bound again" notice to the
// error stream, log lines to standard error. Errors come back as the text the dispatcher prints
// after "zq: probe: " (exit status 1).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>

#include "cli/command_line.h"
#include "cli/dispatch.h"
#include "tools/probe_session.h"

namespace zq::tools {

// The object the probe pulls through the tunnel.
struct ObjectUrl {
  std::string host;  // an IPv6 address without its brackets
  std::string path;  // begins with "/"; the fragment dropped
  uint16_t port = 0;
  bool secure = false;  // "https://"
  bool operator==(const ObjectUrl&) const = default;
};

// "http://" or "https://", an authority without credentials ("[v6]" or host, an optional port
// from 1 to 65535), then the path up to any "#". Errors: "the url is http:// or https://", "the
// url carries no credentials", "an unclosed [ in the url", "the url has no host", "the url's port
// is not a number".
tl::expected<ObjectUrl, std::string> parse_object_url(std::string_view url);

enum class ProbeVerdict : uint8_t { Works, BlockedHandshake, BlockedAfterHandshake, Unreachable };
// "works", "blocked_handshake", "blocked_after_handshake", "unreachable".
std::string_view verdict_word(ProbeVerdict verdict);

// What a run measured when it ran with a post-quantum mode (--pq or --legacy-caps).
struct ProbePq {
  std::string psk_mode;
  bool header_mask = false;
  std::string pq;
  uint64_t pull_ms = 0;
};

// One run's result, the verdict line's values.
struct ProbeResult {
  uint32_t schema = 0;
  std::string node;
  std::string road;
  uint8_t family = 4;
  std::optional<uint64_t> handshake_ms;  // none: no handshake completed
  uint64_t bytes_down = 0;
  ProbeVerdict verdict = ProbeVerdict::Unreachable;
  int64_t day = 0;
  std::optional<ProbePq> pq;
};

// The compact verdict line without its line feed, keys in the order "schema", "node", "road",
// "family", "handshake_ms", "bytes_down", "verdict", "day", then with a mode "psk_mode",
// "header_mask", "pq", "pull_ms".
std::string verdict_line(const ProbeResult& result);

// The exit does not offer the road in that family.
struct NotOffered {};
using HopOutcome = std::variant<NotOffered, ProbeResult>;

// One probe run on a session.
using ProbeHop = std::function<tl::expected<HopOutcome, std::string>(
    const cli::ProbeCommand&, const ObjectUrl&, const ProbeSession&)>;

// probe_hop (probe_hop.h) with its shadow line on standard output.
tl::expected<HopOutcome, std::string> probe_hop_stdout(const cli::ProbeCommand& options,
                                                       const ObjectUrl& url,
                                                       const ProbeSession& session);

struct ProbeEnv {
  ProbeHop probe_hop = probe_hop_stdout;
  TicketEnv tickets;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// The whole command. With --hold a usable held session is probed first; a "blocked_handshake"
// on it (without --pq) binds its ticket again (unless --no-rebind; the file keeps its
// modification time) or else mints anew (unless --no-remint). A freshly minted session is probed
// once. VerdictPrinted after the line went out; NotOffered with nothing printed.
tl::expected<cli::ProbeStatus, std::string> run_probe(const cli::ProbeCommand& options,
                                                      const ProbeEnv& env);

}  // namespace zq::tools
