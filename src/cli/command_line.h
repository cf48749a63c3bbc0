// The command line of `zq`: one `Command` per command word with its options, validated and with
// defaults filled in. Parsing does no I/O: files are not opened, interfaces not looked up, URLs
// not fetched; only the forms of values are checked. Every error is one text that `main` prints
// with the usage text (exit status 2).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

namespace zq::cli {

struct RunCommand {
  std::string iface;
  std::string config;
  std::optional<std::string> exit_route;
  std::optional<std::string> stats;
  uint64_t stats_interval = 1;  // seconds
  uint32_t threads = 1;
  std::optional<std::string> mesh;
  bool operator==(const RunCommand&) const = default;
};

struct ShowCommand {
  std::optional<std::string> iface;  // none: every interface
  std::optional<std::string> run_dir;
  bool operator==(const ShowCommand&) const = default;
};

struct DiagCommand {
  std::optional<std::string> iface;
  bool json = false;
  bool underlay_up = true;
  bool operator==(const DiagCommand&) const = default;
};

struct SetconfCommand {
  std::string iface;
  std::string config;
  bool operator==(const SetconfCommand&) const = default;
};

struct SetCommand {
  std::string iface;
  std::vector<std::string> pairs;  // "key=value" texts, at least one, in the order given
  bool operator==(const SetCommand&) const = default;
};

enum class PairMode : uint8_t { Auto, OnDemand };

// The options of the router agent (`zq up`).
struct UpCommand {
  std::string iface = "quor0";
  std::string state = "/etc/quorvelle";
  std::optional<std::string> run_dir;  // none: the state directory
  std::string platform = "routeros";
  std::optional<std::string> location;
  uint16_t http_port = 80;  // 0: no status page
  PairMode pair = PairMode::Auto;
  bool remote_location = true;
  bool remote_location_check = false;
  uint32_t fwmark = 51820;
  uint32_t mtu = 1416;
  std::optional<std::string> http_selftest;
  std::optional<std::string> state_hook;
  bool mesh = false;
  bool ctl = false;
  bool ctl_account = false;
  bool fail_closed = false;
  bool manual = false;
  bool no_auto_switch = false;
  bool capture_session = false;
  bool operator==(const UpCommand&) const = default;
};

struct AskCommand {
  std::vector<std::string> args;  // unread: the ask driver reads them
  bool operator==(const AskCommand&) const = default;
};

enum class PackageFormat : uint8_t { Opkg, Apk };

struct VerifyReleaseCommand {
  std::string release;
  std::optional<std::string> sig;  // none: "<release>.sig"
  std::string arch;
  PackageFormat format = PackageFormat::Opkg;
  std::string state = "/etc/quorvelle";
  bool operator==(const VerifyReleaseCommand&) const = default;
};

enum class ProbeRoad : uint8_t { Udp, Tcp };

// The options of the single-road probe.
struct ProbeCommand {
  std::string node;
  ProbeRoad road = ProbeRoad::Udp;
  uint8_t family = 4;  // 4 or 6
  uint32_t bytes = 65536;
  std::string url;
  std::optional<std::string> identity;
  std::optional<std::string> hold;
  bool remint = true;
  bool rebind = true;
  bool pq = false;
  bool legacy_caps = false;
  std::optional<uint32_t> route_metric;  // never 0
  std::optional<std::string> location;
  std::string iface = "zqprobe0";
  uint32_t fwmark = 51820;  // never 0
  std::optional<std::string> lab_conf;
  std::optional<std::string> lab_hop;
  std::optional<std::string> tcp_ticket;
  std::optional<std::string> tcp_sk_pub;
  bool operator==(const ProbeCommand&) const = default;
};

// The options of the measurement loop.
struct VantageCommand {
  std::string vantage;
  std::string identity;
  std::string hold;
  std::string out;
  std::string catalog;  // a catalog file
  std::string url;
  uint32_t bytes = 65536;
  std::optional<std::string> netns;
  std::optional<std::string> map_key;
  uint32_t ticket_cap = 126;
  uint32_t keep_days = 14;
  bool operator==(const VantageCommand&) const = default;
};

struct GenkeyCommand {
  bool operator==(const GenkeyCommand&) const = default;
};
struct PubkeyCommand {
  bool operator==(const PubkeyCommand&) const = default;
};
struct HelpCommand {
  bool operator==(const HelpCommand&) const = default;
};

// One variant per command word; the order is the variant number.
using Command = std::variant<RunCommand, ShowCommand, DiagCommand, SetconfCommand, SetCommand,
                             UpCommand, AskCommand, VerifyReleaseCommand, ProbeCommand,
                             VantageCommand, GenkeyCommand, PubkeyCommand, HelpCommand>;

// Takes the whole argument list (argument 0, the program path, is skipped).
tl::expected<Command, std::string> parse_command_line(std::span<const std::string> args);

// The service's own URL for each host role that an option may name. The engine dials only
// these, so an option that names another host is refused rather than ignored.
enum class ServiceRole : uint8_t { Api, Sess, Catalog };
std::string_view builtin_service_url(ServiceRole role);

// Succeeds only when `value` equals the built-in URL of `role`; the value is not kept.
tl::expected<void, std::string> check_first_party_url(std::string_view option,
                                                      std::string_view value, ServiceRole role);

// An interface name is 1 to 15 bytes of ASCII letters, digits and "_=+.-", and not digits
// alone: the name becomes part of socket and file paths ("/var/run/quorvelle/<iface>.sock"),
// and a name of digits would be taken for an inherited descriptor number.
bool is_valid_interface_name(std::string_view name);
// The error text for a name that fails the check above.
std::string invalid_interface_name_error(std::string_view name);

}  // namespace zq::cli
