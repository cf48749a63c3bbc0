// `zq diag`: why a running tunnel works or does not. Reads each interface over its UAPI socket,
// diagnoses every peer in this process and prints the verdicts as text (with the router agent's
// evidence counts when a fresh evidence file exists) or as one JSON line per peer. Changes
// nothing; the verdicts never change the exit status.
//
// Entry point for the command driver: render_diag(options) returns the whole output to write to
// standard output unchanged (exit 0), or the error text to print with "zq: " (exit 1).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "base/clock.h"
#include "cli/command_line.h"
#include "cli/netdiag.h"
#include "service/reason_code.h"
#include "uapi/client.h"

namespace zq::cli {

struct DiagOptions {
  std::optional<std::string> iface;  // one interface, else every running one
  bool json = false;
  bool underlay_up = true;  // false with --underlay-down
  std::string socket_dir = uapi::uapi_socket_dir();
  std::vector<std::string> run_dirs = {"/var/run/quorvelle", "/etc/quorvelle"};
  std::optional<WallTime> now;  // the wall clock, read when absent
};

tl::expected<std::string, std::string> render_diag(const DiagOptions& options);
// The parsed `zq diag` command with the default socket directory and run directories.
tl::expected<std::string, std::string> render_diag(const DiagCommand& command);

// "/var/run/quorvelle" then "/etc/quorvelle" for no directory; a given directory alone.
std::vector<std::string> default_run_dirs(const std::optional<std::string>& dir);

// The reason code of a diagnosis: net.interference when an interference claim is allowed, else
// the code of its verdict.
service::ReasonCode diagnosis_reason(const NetdiagReport& report);

// One evidence line: "<class> <outcome> <count>" or "unseen <count>" with single blanks, giving
// the indented output line, or nothing for any other line.
std::optional<std::string> parse_evidence_line(std::string_view line);
bool is_counter_key(std::string_view word);                       // 1..24 of [a-z_]
std::optional<uint32_t> parse_digits_u32(std::string_view word);  // 1..10 digits, fits 32 bits

// A text as a JSON string: quotes, with backslash escapes for quotes, backslashes and controls.
std::string json_string(std::string_view text);

}  // namespace zq::cli
