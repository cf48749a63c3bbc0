// `zq show`: the state of running tunnel interfaces in the manner of `wg show`: what each device
// reports over its UAPI socket, its overlay addresses, the router agent's latest truth line when
// it is fresh, and per peer the roads, counters, port rotation, the far end's ledger and the
// network diagnosis. Reads only; changes nothing.
//
// Entry point for the command driver: render_show(options) returns the whole text to write to
// standard output unchanged (exit 0), or the error text to print with "zq: " (exit 1).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "base/clock.h"
#include "cli/command_line.h"
#include "uapi/client.h"
#include "uapi/reply_model.h"

namespace zq::cli {

struct ShowOptions {
  std::optional<std::string> iface;    // one interface, else every running one
  std::optional<std::string> run_dir;  // where the truth file lives, else the defaults below
  std::string socket_dir = uapi::uapi_socket_dir();
  std::vector<std::string> default_run_dirs = {"/var/run/quorvelle", "/etc/quorvelle"};
  std::optional<WallTime> now;  // the wall clock, read when absent
  // The interface's overlay addresses; runs `ip -o addr show dev <iface>` when empty.
  std::function<std::vector<std::string>(const std::string& iface)> overlay_addresses;
};

tl::expected<std::string, std::string> render_show(const ShowOptions& options);
// The parsed `zq show` command with the default socket directory and run directories.
tl::expected<std::string, std::string> render_show(const ShowCommand& command);

// One interface's block: the interface lines, then one block per peer in reply order.
std::string format_show_output(std::string_view iface, const uapi::UapiDevice& device,
                               const std::vector<std::string>& overlay_addresses,
                               const std::optional<std::string>& truth, int64_t now_unix_sec);

// ---- value texts ----
std::string count_text(uint64_t n);           // 1234567 -> "1,234,567"
std::string size_text(uint64_t bytes);        // "512 B", "1.50 KiB" ... "TiB"
std::string duration_text(uint64_t seconds);  // "0 seconds", "1 minute", "3 days"
std::string ago_text(uint64_t seconds);       // "just now" or "<duration> ago"
std::string idle_text(uint64_t ms);           // "never" above 4294967294, else ago_text
// "  (x.y% lost)" when at least 100 were sent and fewer received, else "".
std::string loss_text(uint64_t sent, uint64_t received);

// Every "qlink_road" value of a peer in order, its first ":" made a blank ("tcp:open" -> "tcp
// open").
std::vector<std::string> qlink_road_text(const uapi::UapiPeer& peer);
// The value of the first qlink pair whose key is `key`.
std::optional<std::string> lookup_extra_key(const uapi::UapiPeer& peer, std::string_view key);

// The addresses in `ip -o addr show` output, link-local ones left out.
std::vector<std::string> parse_ip_addr_output(std::string_view text);
// Runs `ip -o addr show dev <iface>` (no shell) and parses it; nothing when it cannot run or fails.
std::vector<std::string> overlay_addresses_of(const std::string& iface);

// The text of a status file written by the router agent, when it is fresh: its modification time
// is readable, not in the future and less than 30 seconds before `now`, and it reads as UTF-8.
std::optional<std::string> read_fresh_file(const std::string& path, WallTime now);

}  // namespace zq::cli
