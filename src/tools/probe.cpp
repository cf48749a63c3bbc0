/*
 * Drives one probe command around a single hop run. The object URL is checked and split, a Run
 * chooses which session to probe, and the hop function from ProbeEnv does the measuring. With a
 * hold directory, Run probes the held session first. On a handshake block it may bind the held
 * ticket again, keeping the file's modification time, or mint and hold a new one; a minted session
 * is probed exactly once. Only a ProbeResult is printed as a verdict line, while NotOffered prints
 * nothing.
 */
#include "tools/probe.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "base/json.h"
#include "base/os_error.h"

namespace zq::tools {
namespace {

// Accepts an optional "+", then decimal digits only, with a value from 1 to 65535. For example,
// "+8080" gives 8080, while "", "+", "0" and "8a" give nullopt.
std::optional<uint16_t> port_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
    // Leading zeros are allowed ("065535" is 65535); the value may not pass 16 bits.
    if (n > 65535) return std::nullopt;
  }
  if (n == 0) return std::nullopt;
  return static_cast<uint16_t>(n);
}

tl::unexpected<std::string> error(std::string_view text) {
  return tl::make_unexpected(std::string(text));
}

// A probe's outcome and whether it stands as the run's result.
using Outcome = tl::expected<HopOutcome, std::string>;

// NotOffered is never a handshake block, and neither is any other verdict.
bool blocked_at_handshake(const HopOutcome& outcome) {
  const auto* result = std::get_if<ProbeResult>(&outcome);
  return result && result->verdict == ProbeVerdict::BlockedHandshake;
}

// Run only holds references, so the options, URL and environment must outlive it; run_probe keeps
// them alive for the whole call.
class Run {
 public:
  Run(const cli::ProbeCommand& options, const ObjectUrl& url, const ProbeEnv& env)
      : options_(options), url_(url), env_(env) {}

  // The minted session is probed but not written to the hold files.
  Outcome fresh() {
    auto session = probe_ticket(options_, env_.tickets);
    if (!session) return tl::make_unexpected(session.error());
    return env_.probe_hop(options_, url_, *session);
  }

  Outcome fresh_and_held() {
    auto session = probe_ticket(options_, env_.tickets);
    if (!session) return tl::make_unexpected(session.error());
    // The session is held before it is probed, so a later run can reuse it even when this probe
    // fails or finds nothing.
    if (auto kept = hold_files(*options_.hold, options_.node, *session); !kept)
      return tl::make_unexpected(kept.error());
    return env_.probe_hop(options_, url_, *session);
  }

  Outcome with_hold() {
    // A failure to form the hold path ends the run. A held file that is missing or unreadable
    // falls back to minting.
    auto path = held_session_path(*options_.hold, options_.node);
    if (!path) return tl::make_unexpected(path.error());
    std::optional<ProbeSession> held = read_held(*path);
    // A minted session is probed once: it is never minted again in the same run.
    if (!held) return fresh_and_held();
    Outcome first = env_.probe_hop(options_, url_, *held);
    // The held result stands when it is an error, when --pq is set, or when it is anything other
    // than a handshake block, including NotOffered.
    if (!first || options_.pq || !blocked_at_handshake(*first)) return first;
    // A rebind needs both the option and a voucher in the held session. Without either, the run
    // goes straight to the remint decision.
    if (options_.rebind && held->voucher) {
      auto rebound = rebind(*held->voucher);
      if (rebound) return env_.probe_hop(options_, url_, **rebound);
      // Only a non-empty error ends the run. An empty one prints the notice and falls through to
      // reminting or to the first outcome.
      if (!rebound.error().empty()) return tl::make_unexpected(rebound.error());
      std::fputs("zq: probe: the held ticket was not bound again\n", env_.err);
      std::fflush(env_.err);
    }
    // With --remint, the fresh outcome replaces the held one completely. Otherwise the blocked
    // held verdict is returned.
    if (options_.remint) return fresh_and_held();
    return first;
  }

 private:
  // The held ticket bound again on the node, saved with the file's old modification time: a
  // rebind spends no ticket, and the vantage counts mints by these times. An empty error means
  // the catalog or the connect failed and the run goes on; any other ends it.
  tl::expected<std::optional<ProbeSession>, std::string> rebind(const service::Voucher& held) {
    // The catalog is fetched with the time in whole seconds.
    const int64_t now = env_.tickets.io.wall_ms() / 1000;
    auto stack = env_.tickets.fetch_catalog(options_.fwmark, now);
    if (!stack) return tl::make_unexpected(std::string());
    const service::Voucher copy = held;
    auto session = agent::connect_session(env_.tickets.io, *stack->transport, options_, copy,
                                          env_.tickets.io.fill);
    if (!session) return tl::make_unexpected(std::string());
    auto path = held_session_path(*options_.hold, options_.node);
    if (!path) return tl::make_unexpected(path.error());
    // The old modification time must be read before hold_files rewrites the file, or the new time
    // would be kept.
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0)
      return tl::make_unexpected(fmt::format("the held session: {}", os_error_text(errno)));
    if (auto kept = hold_files(*options_.hold, options_.node, *session); !kept)
      return tl::make_unexpected(kept.error());
    // The first timespec uses UTIME_OMIT, so the access time is left as it is. The second restores
    // the saved modification time.
    const timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    if (::utimensat(AT_FDCWD, path->c_str(), times, 0) != 0)
      return tl::make_unexpected(
          fmt::format("keeping the held session's time: {}", os_error_text(errno)));
    return std::optional<ProbeSession>(std::move(*session));
  }

  const cli::ProbeCommand& options_;
  const ObjectUrl& url_;
  const ProbeEnv& env_;
};

}  // namespace

tl::expected<ObjectUrl, std::string> parse_object_url(std::string_view url) {
  ObjectUrl out;
  if (url.starts_with("https://")) {
    out.secure = true;
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    url.remove_prefix(7);
  } else {
    return error("the url is http:// or https://");
  }
  const size_t end = std::min(url.find_first_of("/?#"), url.size());
  const std::string_view authority = url.substr(0, end);
  std::string_view rest = url.substr(end);
  // An "@" anywhere in the authority counts as credentials.
  if (authority.find('@') != std::string_view::npos) return error("the url carries no credentials");
  std::optional<std::string_view> port_text;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return error("an unclosed [ in the url");
    out.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (after.starts_with(':')) port_text = after.substr(1);
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    out.host = std::string(authority.substr(0, colon));
    port_text = authority.substr(colon + 1);
  } else {
    out.host = std::string(authority);
  }
  if (out.host.empty()) return error("the url has no host");
  if (port_text) {
    const auto port = port_number(*port_text);
    if (!port) return error("the url's port is not a number");
    out.port = *port;
  } else {
    out.port = out.secure ? 443 : 80;
  }
  // Only the fragment is cut; a query stays in the path.
  rest = rest.substr(0, std::min(rest.find('#'), rest.size()));
  out.path = rest.starts_with('/') ? std::string(rest) : "/" + std::string(rest);
  return out;
}

std::string_view verdict_word(ProbeVerdict verdict) {
  // Unreachable breaks out of the switch, so it and any value outside the enum both return
  // "unreachable".
  switch (verdict) {
    case ProbeVerdict::Works:
      return "works";
    case ProbeVerdict::BlockedHandshake:
      return "blocked_handshake";
    case ProbeVerdict::BlockedAfterHandshake:
      return "blocked_after_handshake";
    case ProbeVerdict::Unreachable:
      break;
  }
  return "unreachable";
}

std::string verdict_line(const ProbeResult& r) {
  json::Json line;
  line["schema"] = r.schema;
  line["node"] = r.node;
  line["road"] = r.road;
  line["family"] = r.family;
  // A missing handshake time is written as JSON null, so the key is always present.
  line["handshake_ms"] = r.handshake_ms ? json::Json(*r.handshake_ms) : json::Json(nullptr);
  line["bytes_down"] = r.bytes_down;
  line["verdict"] = verdict_word(r.verdict);
  line["day"] = r.day;
  // The four post-quantum keys appear only when the result carries ProbePq.
  if (r.pq) {
    line["psk_mode"] = r.pq->psk_mode;
    line["header_mask"] = r.pq->header_mask;
    line["pq"] = r.pq->pq;
    line["pull_ms"] = r.pq->pull_ms;
  }
  return json::dump_line(line);
}

tl::expected<cli::ProbeStatus, std::string> run_probe(const cli::ProbeCommand& options,
                                                      const ProbeEnv& env) {
  auto url = parse_object_url(options.url);
  if (!url) return tl::make_unexpected(url.error());
  Run run(options, *url, env);
  Outcome outcome = options.hold ? run.with_hold() : run.fresh();
  if (!outcome) return tl::make_unexpected(outcome.error());
  const auto* result = std::get_if<ProbeResult>(&*outcome);
  // NotOffered becomes a status of its own, with no line printed.
  if (!result) return cli::ProbeStatus::NotOffered;
  std::fputs((verdict_line(*result) + "\n").c_str(), env.out);
  std::fflush(env.out);
  return cli::ProbeStatus::VerdictPrinted;
}

}  // namespace zq::tools
