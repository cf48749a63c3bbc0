/*
 * Renders the `zq show` text: for each interface to read it fetches the device record over UAPI,
 * the overlay addresses from `ip -o addr show`, and a recently written truth file from the run
 * directories, then formats an interface block followed by one block per peer. Small value-text
 * helpers (counts, sizes, durations, loss) feed those blocks, and each peer block ends with the
 * netdiag verdict computed from the same peer record. The wall clock is read once per render and
 * passed down, so every handshake age and every file freshness check in one output is measured
 * against the same instant. ShowOptions can supply the clock, the address lookup and the run
 * directory in place of the system ones.
 */
#include "cli/show.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <sstream>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/file_read.h"
#include "base/secret.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "cli/netdiag.h"
#include "cli/netdiag_input.h"
#include "crypto/crypto.h"
#include "tunnel/key_text.h"

// The process environment, handed to posix_spawnp so that `ip` is found and run with the same
// environment as this command.
extern char** environ;

namespace zq::cli {

// 128-bit integers hold nanosecond timestamps and millisecond products that could overflow 64
// bits; __extension__ keeps pedantic builds from rejecting the non-standard type.
__extension__ typedef __int128 i128;
__extension__ typedef unsigned __int128 u128;

// ---- value texts ----

std::string count_text(uint64_t n) {
  // Digits are grouped in threes from the right: for "1234567" a comma goes before index 1 (6
  // left) and index 4 (3 left), giving "1,234,567"; the reserve allows one comma per three digits.
  const std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string size_text(uint64_t bytes) {
  // Below 1024 the exact byte count is shown; otherwise the value is divided by 1024 until it is
  // under 1024 or reaches TiB, with two decimals: 1536 gives "1.50 KiB", and anything past TiB
  // stays in TiB, so 2^50 gives "1024.00 TiB".
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  while (v >= 1024.0 && unit + 1 < std::size(kUnits)) {
    v /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.2f} {}", v, kUnits[unit]);
}

std::string duration_text(uint64_t s) {
  // Whole units, always truncated: 119 gives "1 minute", 150 gives "2 minutes", 7199 gives "1
  // hour"; zero falls into the seconds branch as "0 seconds".
  if (s == 1) return "1 second";
  if (s < 60) return fmt::format("{} seconds", s);
  if (s < 120) return "1 minute";
  if (s < 3600) return fmt::format("{} minutes", s / 60);
  if (s < 7200) return "1 hour";
  // One day is kDaySeconds; the day branches follow the same truncation, so anything under two
  // days reads "1 day".
  constexpr auto kDay = static_cast<uint64_t>(kDaySeconds);
  if (s < kDay) return fmt::format("{} hours", s / 3600);
  if (s < 2 * kDay) return "1 day";
  return fmt::format("{} days", s / kDay);
}

std::string ago_text(uint64_t seconds) {
  // Zero is special-cased so that a fresh event never reads "0 seconds ago".
  if (seconds == 0) return "just now";
  return duration_text(seconds) + " ago";
}

std::string idle_text(uint64_t ms) {
  // Millisecond values above 4294967294 read as "never"; the rest are truncated to whole seconds,
  // so 999 ms reads "just now" and 61500 ms "1 minute ago".
  if (ms > 4294967294ULL) return "never";
  return ago_text(ms / 1000);
}

std::string loss_text(uint64_t sent, uint64_t received) {
  // No text when nothing is missing or fewer than 100 were sent. Otherwise tenths of a percent,
  // truncated: sent 1000, received 987 gives 13 tenths, "  (1.3% lost)"; the leading blanks let it
  // be appended to a line.
  if (received >= sent || sent < 100) return "";
  // Computed in 128 bits: clamping an overflowing product to the 64-bit maximum would show a
  // near-total loss of huge counters as a fraction of a percent.
  const uint64_t tenths = static_cast<uint64_t>(static_cast<u128>(sent - received) * 1000 / sent);
  return fmt::format("  ({}.{}% lost)", tenths / 10, tenths % 10);
}

// Every "qlink_road" entry, in record order, with only its first colon turned into a blank, so
// "a:b:c" becomes "a b:c".
std::vector<std::string> qlink_road_text(const uapi::UapiPeer& peer) {
  std::vector<std::string> out;
  for (const auto& [k, v] : peer.qlink) {
    if (k != "qlink_road") continue;
    std::string road = v;
    if (const size_t colon = road.find(':'); colon != std::string::npos) road[colon] = ' ';
    out.push_back(std::move(road));
  }
  return out;
}

// The first entry with the key wins; later duplicates are never seen.
std::optional<std::string> lookup_extra_key(const uapi::UapiPeer& peer, std::string_view key) {
  for (const auto& [k, v] : peer.qlink)
    if (k == key) return v;
  return std::nullopt;
}

// ---- outside facts: addresses and the truth file ----

std::vector<std::string> parse_ip_addr_output(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream ws(line);
    std::vector<std::string> words{std::istream_iterator<std::string>(ws),
                                   std::istream_iterator<std::string>()};
    bool link_scope = false;
    for (size_t i = 0; i + 1 < words.size(); ++i)
      if (words[i] == "scope" && words[i + 1] == "link") link_scope = true;
    for (size_t i = 0; i < words.size(); ++i) {
      if (words[i] != "inet" && words[i] != "inet6") continue;
      if (i + 1 < words.size() && !link_scope) out.push_back(words[i + 1]);
      break;
    }
  }
  return out;
}

// Any failure (pipe, spawn, abnormal or non-zero exit) gives an empty list, so the block simply
// omits the addresses line instead of failing the command.
std::vector<std::string> overlay_addresses_of(const std::string& iface) {
  int pipefd[2];
  // Both ends are close-on-exec; the dup2 onto standard output gives the child a copy without that
  // flag, so only stdout reaches `ip`.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The name goes to `ip` as one argument: no shell ever sees it.
  std::vector<std::string> args = {"ip", "-o", "addr", "show", "dev", iface};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "ip", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed before reading, or the read below would never see
  // end-of-file.
  close_fd(pipefd[1]);
  // Wrapping the read end closes it on every return path, including a failed spawn.
  const UniqueFd from_child(pipefd[0]);
  // A failed spawn leaves no child, so there is nothing to wait for.
  if (rc != 0) return {};
  std::string output;
  char buf[4096];
  // The output is drained before waitpid, so a child filling the pipe is never left blocked while
  // the parent waits for it.
  for (;;) {
    const ssize_t n = ::read(from_child.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  // Retries on EINTR so the child is always reaped before its status is read.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return parse_ip_addr_output(output);
}

// Only a file modified less than 30 seconds before `now`, and not after it, is read; it must also
// be valid UTF-8. Example: now 100.5 s, mtime 80 s gives an age of 20.5e9 ns, so the file is read;
// mtime 130 s gives a negative age and nothing.
std::optional<std::string> read_fresh_file(const std::string& path, WallTime now) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Seconds times 1e9 is formed in 128 bits so extreme timestamps cannot overflow the sum.
  const i128 now_ns = static_cast<i128>(now.sec) * 1'000'000'000 + now.nsec;
  const i128 mtime_ns = static_cast<i128>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  const i128 age = now_ns - mtime_ns;
  if (age < 0 || age >= static_cast<i128>(30) * 1'000'000'000) return std::nullopt;
  auto text = read_whole_file(path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return text;
}

// ---- the interface block ----

namespace {

void line(std::string& out, std::string_view text) {
  out += text;
  out += '\n';
}

// The peer's rotation interval must be present; the caller checks it before calling.
std::string port_rotation_line(const uapi::UapiPeer& p) {
  const uapi::Interval& iv = *p.port_rotation_interval;
  if (iv.is_off()) return "  port rotation: off";
  std::optional<std::string> last;
  if (p.port_rotation_age_ms) last = "last " + idle_text(*p.port_rotation_age_ms);
  // A running A/B port experiment adds the frozen note to whichever form of the line is produced.
  const std::string suffix =
      p.port_experiment ? " \xE2\x80\x94 frozen, A/B port experiment running" : "";
  if (iv.is_auto()) {
    const std::string inner = last ? *last + ", next on a handshake attempt"
                                   : "not yet rotated, next on a handshake attempt";
    return fmt::format("  port rotation: auto ({}){}", inner, suffix);
  }
  // A fixed interval shows time left as period minus age: every 600 s with an age of 240000 ms
  // gives "last 4 minutes ago, next in 6 minutes"; an age at or past the period gives "next due
  // now".
  std::string inner;
  if (!last) {
    inner = "not yet rotated";
  } else {
    // The period counts the interval's sub-second part too, in 128 bits so seconds times 1000
    // cannot overflow; the result is clamped back to 64 bits below.
    const u128 period_ms = static_cast<u128>(iv.seconds()) * 1000 + iv.nanos() / 1'000'000;
    const u128 age = *p.port_rotation_age_ms;
    if (period_ms > age) {
      const u128 left_s = (period_ms - age) / 1000;
      const uint64_t left = left_s > std::numeric_limits<uint64_t>::max()
                                ? std::numeric_limits<uint64_t>::max()
                                : static_cast<uint64_t>(left_s);
      inner = fmt::format("{}, next in {}", *last, duration_text(left));
    } else {
      inner = fmt::format("{}, next due now", *last);
    }
  }
  return fmt::format("  port rotation: every {} ({}){}", duration_text(iv.seconds()), inner,
                     suffix);
}

void peer_block(std::string& out, const uapi::UapiPeer& p, int64_t now_unix_sec) {
  out += '\n';
  line(out, "peer: " + tunnel::key_to_base64(p.public_key));

  // Without qlink, a loopback endpoint or loopback relay endpoint is shown as "via: cdn-fallback"
  // in place of an address; with qlink, the road comes from "qlink_current", "none" when absent.
  if (p.qlink.empty()) {
    const bool loop = (p.endpoint && p.endpoint->ip().is_loopback()) ||
                      (p.relay_endpoint && p.relay_endpoint->ip().is_loopback());
    if (loop)
      line(out, "  via: cdn-fallback");
    else if (p.endpoint)
      line(out, "  endpoint: " + p.endpoint->to_string());
  } else {
    const std::string current = lookup_extra_key(p, "qlink_current").value_or("none");
    line(out, current == "none" ? std::string("  via: no road yet")
                                : fmt::format("  via: {} road", current));
  }

  if (!p.allowed_ips.empty()) {
    std::string ips;
    for (const auto& a : p.allowed_ips) ips += (ips.empty() ? "" : ", ") + a.to_string();
    line(out, "  allowed ips: " + ips);
  }
  if (p.last_handshake) {
    // A clock before 1970 counts as 0, and a handshake newer than the clock reads "just now"
    // instead of wrapping around.
    const uint64_t now = now_unix_sec > 0 ? static_cast<uint64_t>(now_unix_sec) : 0;
    const uint64_t ago = now > p.last_handshake->sec ? now - p.last_handshake->sec : 0;
    line(out, "  latest handshake: " + ago_text(ago));
  }
  const uint64_t rx_bytes = p.rx_bytes.value_or(0);
  const uint64_t tx_bytes = p.tx_bytes.value_or(0);
  if (rx_bytes != 0 || tx_bytes != 0)
    line(out,
         fmt::format("  transfer: {} received, {} sent", size_text(rx_bytes), size_text(tx_bytes)));
  if (p.persistent_keepalive_interval)
    line(out,
         fmt::format("  persistent keepalive: every {} seconds", *p.persistent_keepalive_interval));
  // The path line needs both a path type and a relay endpoint.
  if (p.path_type && p.relay_endpoint) {
    if (p.path_reason)
      line(out, fmt::format("  path: {} ({})", *p.path_type, *p.path_reason));
    else
      line(out, "  path: " + *p.path_type);
  }
  // A loopback relay endpoint is not repeated here, having already been shown as cdn-fallback.
  if (p.relay_endpoint && !p.relay_endpoint->ip().is_loopback())
    line(out, "  relay endpoint: " + p.relay_endpoint->to_string());
  if (p.live_remote_port) line(out, fmt::format("  live remote port: {}", *p.live_remote_port));
  if (p.peer_ports) line(out, "  peer port pool: " + p.peer_ports->to_string());
  if (p.preshared_key) line(out, "  preshared key: (set)");

  // A pair line appears only when both counters are present and at least one is non-zero.
  auto pair_line = [&](const char* fmt_text, const std::optional<uint64_t>& a,
                       const std::optional<uint64_t>& b) {
    if (a && b && (*a != 0 || *b != 0))
      line(out, fmt::format(fmt::runtime(fmt_text), count_text(*a), count_text(*b)));
  };
  pair_line("  packets: {} received, {} sent", p.rx_packets, p.tx_packets);
  pair_line("  keepalives: {} received, {} sent", p.rx_keepalives, p.tx_keepalives);
  pair_line("  liveness probes: {} sent, {} answered", p.tx_probes, p.rx_probes);

  if (p.rx_idle_ms && p.tx_idle_ms)
    line(out, fmt::format("  last data: received {}, sent {}", idle_text(*p.rx_idle_ms),
                          idle_text(*p.tx_idle_ms)));
  else if (p.rx_idle_ms)
    line(out, "  last data: received " + idle_text(*p.rx_idle_ms));
  else if (p.tx_idle_ms)
    line(out, "  last data: sent " + idle_text(*p.tx_idle_ms));
  if (p.estimated_rtt_ms)
    line(out, fmt::format("  last handshake rtt: {} ms", *p.estimated_rtt_ms));
  // value_or(0) != 0 also guarantees the counter is present before it is dereferenced.
  if (p.replay_duplicate_counter.value_or(0) != 0)
    line(out, "  replays (in-window duplicates): " + count_text(*p.replay_duplicate_counter));
  if (p.replay_invalid_counter.value_or(0) != 0)
    line(out, "  out-of-window drops: " + count_text(*p.replay_invalid_counter));
  if (p.port_rotation_interval) line(out, port_rotation_line(p));
  if (p.rotation_state)
    line(out,
         fmt::format("  rotation: {} (ok {}, failed {}, inconclusive {}, rescues {})",
                     *p.rotation_state, p.rotations_ok.value_or(0), p.rotations_failed.value_or(0),
                     p.rotations_inconclusive.value_or(0), p.rotation_rescues.value_or(0)));
  if (!p.qlink.empty()) {
    std::string roads;
    for (const auto& r : qlink_road_text(p)) roads += (roads.empty() ? "" : ", ") + r;
    std::vector<std::string> flags;
    if (lookup_extra_key(p, "qlink_repairing") == "1") flags.emplace_back("repairing");
    if (lookup_extra_key(p, "qlink_exhausted") == "1") flags.emplace_back("exhausted");
    std::string text = "  qlink: " + roads;
    if (!flags.empty()) text += fmt::format(" ({})", fmt::join(flags, ", "));
    line(out, text);
  }
  if (p.pq_state)
    line(out, fmt::format("  post-quantum: {} (resets {})", *p.pq_state, p.pq_resets.value_or(0)));
  if (p.rx_data_on_control.value_or(0) != 0)
    line(out, "  data dropped on control sessions: " + count_text(*p.rx_data_on_control));
  // The non-zero packet check also keeps the mean from dividing by zero: 10 packets of 15000 wire
  // bytes show a 1500 B mean.
  if (p.rx_data_packets.value_or(0) != 0 && p.rx_data_wire_bytes)
    line(out, fmt::format("  data received: {} pkts, {} ({} mean)", count_text(*p.rx_data_packets),
                          size_text(*p.rx_data_wire_bytes),
                          size_text(*p.rx_data_wire_bytes / *p.rx_data_packets)));

  // The far end's own counts are only shown once it has reported handshake inits.
  if (p.peer_handshake_inits_received) {
    line(out, fmt::format("  far end: {} handshake inits seen",
                          count_text(*p.peer_handshake_inits_received)));
    if (p.peer_packets_sent_to_us) {
      const uint64_t rx = p.rx_packets.value_or(0);
      line(out, fmt::format("    downlink: it sent {}, we received {}{}",
                            count_text(*p.peer_packets_sent_to_us), count_text(rx),
                            loss_text(*p.peer_packets_sent_to_us, rx)));
    }
    if (p.peer_packets_received_from_us) {
      // Loss is only computed against the sent count recorded at the last ledger; with the live
      // counter as fallback the line shows the counts without a loss figure.
      const uint64_t sent =
          p.tx_packets_at_last_ledger ? *p.tx_packets_at_last_ledger : p.tx_packets.value_or(0);
      const std::string loss =
          p.tx_packets_at_last_ledger
              ? loss_text(*p.tx_packets_at_last_ledger, *p.peer_packets_received_from_us)
              : "";
      line(out, fmt::format("    uplink: we sent {}, it received {}{}", count_text(sent),
                            count_text(*p.peer_packets_received_from_us), loss));
    }
    if (p.peer_source_port_as_seen)
      line(out, fmt::format("    our source port, as it sees it: {}", *p.peer_source_port_as_seen));
    if (p.peer_egress_ok)
      line(out, std::string("    its egress: ") + (*p.peer_egress_ok ? "ok" : "FAILING"));
  }

  // The underlay is taken as up here; the verdict uses the same clock as the handshake line above.
  const NetdiagReport r = diagnose(netdiag_input_from_peer(p, /*underlay_up=*/true, now_unix_sec));
  line(out, fmt::format("  netdiag verdict: {} ({} layer, {} confidence)", verdict_name(r.state),
                        layer_name(r.layer), confidence_name(r.confidence)));
}

}  // namespace

// Formats from its arguments alone, doing no I/O.
std::string format_show_output(std::string_view iface, const uapi::UapiDevice& d,
                               const std::vector<std::string>& overlay_addresses,
                               const std::optional<std::string>& truth, int64_t now_unix_sec) {
  std::string out;
  line(out, fmt::format("interface: {}", iface));
  if (d.private_key) {
    // The public key is derived from the private one; the local copy of the private key is wiped
    // and the key itself never printed.
    crypto::Key priv = d.private_key->array();
    const crypto::Key pub = crypto::x25519_public_key(priv);
    secure_wipe(priv.data(), priv.size());
    line(out, "  public key: " + tunnel::key_to_base64(pub));
    line(out, "  private key: (hidden)");
  }
  if (d.listen_port) line(out, fmt::format("  listening port: {}", *d.listen_port));
  if (d.fwmark) line(out, fmt::format("  fwmark: {}", *d.fwmark));
  // An MTU of 0 is treated like an absent one.
  if (d.mtu && *d.mtu != 0) line(out, fmt::format("  mtu: {}", *d.mtu));
  if (!overlay_addresses.empty())
    line(out, fmt::format("  overlay addresses: {}", fmt::join(overlay_addresses, ", ")));
  line(out, fmt::format("  obfuscation: {}",
                        d.obfuscation ? uapi::obfuscation_mode_text(*d.obfuscation) : "off"));
  line(out, "  padding: " + (d.padding ? d.padding->to_string() : std::string("none")));
  line(out, d.ports ? "  bound ports: " + d.ports->to_string()
                    : std::string("  bound ports: the listening port only"));
  line(out, d.advertised_ports
                ? "  advertised to peers: " + d.advertised_ports->to_string()
                : std::string("  advertised to peers: the bound ports (peers can only rotate "
                              "within these)"));
  line(out, fmt::format("  pq_psk: {}", d.pq_psk ? tunnel::pq_mode_text(*d.pq_psk) : "off"));
  if (d.pq_exchanges && d.pq_refused)
    line(out, fmt::format("  post-quantum exchanges: {} done, {} refused",
                          count_text(*d.pq_exchanges), count_text(*d.pq_refused)));
  if (d.rotation_ready) line(out, fmt::format("  rotation_ready: {}", *d.rotation_ready));
  if (d.own_mapping_keepalive)
    line(out, fmt::format("  own_mapping_keepalive: {}", *d.own_mapping_keepalive));
  // The truth file's trimmed text is shown verbatim, indented like the other lines.
  if (truth) line(out, "  " + *truth);
  for (const auto& p : d.peers) peer_block(out, p, now_unix_sec);
  return out;
}

// The first interface whose record cannot be read ends the whole render with its error; text
// formatted for earlier interfaces is dropped.
tl::expected<std::string, std::string> render_show(const ShowOptions& o) {
  auto listed = uapi::interfaces_to_read(o.iface, o.socket_dir);
  if (!listed) return tl::make_unexpected(listed.error());
  const std::vector<std::string>& ifaces = *listed;
  // The clock is read once, so every interface and peer in one output is aged against the same
  // instant.
  const WallTime now = o.now ? *o.now : WallTime::now();
  const std::vector<std::string> run_dirs =
      o.run_dir ? std::vector<std::string>{*o.run_dir} : o.default_run_dirs;

  std::string out;
  for (size_t i = 0; i < ifaces.size(); ++i) {
    const std::string& name = ifaces[i];
    auto dev = uapi::uapi_get(o.socket_dir, name);
    if (!dev)
      return tl::make_unexpected(fmt::format("reading {}: {}", name, dev.error().to_string()));
    const std::vector<std::string> addrs =
        o.overlay_addresses ? o.overlay_addresses(name) : overlay_addresses_of(name);
    std::optional<std::string> truth;
    // Run directories are tried in order; the first fresh, non-blank truth file wins, and a stale,
    // unreadable or blank one moves on to the next directory.
    for (const auto& dir : run_dirs) {
      auto text = read_fresh_file(truth_path(dir, name), now);
      if (!text) continue;
      const std::string_view t = trim(*text);
      if (t.empty()) continue;
      truth = std::string(t);
      break;
    }
    // A blank line separates interface blocks, none before the first.
    if (i != 0) out += '\n';
    out += format_show_output(name, *dev, addrs, truth, now.sec);
  }
  return out;
}

// Only the interface and run directory come from the command; the clock, socket directory and
// address lookup keep ShowOptions' defaults.
tl::expected<std::string, std::string> render_show(const ShowCommand& command) {
  ShowOptions o;
  o.iface = command.iface;
  o.run_dir = command.run_dir;
  return render_show(o);
}

}  // namespace zq::cli
