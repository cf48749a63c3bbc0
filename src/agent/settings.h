// The user's router settings: "zq.conf" in the state directory, the view the control socket and
// the status page show, the changes they ask for, and the "dns-server" file the DNS preset gives.
//
// zq.conf belongs to the user: a change rewrites only the lines of the keys it sets, so comments,
// unknown keys and blank lines survive. Every writer of zq.conf, "dns-server" and the
// remote-location marker holds the state-files lock (see state_files.h); readers take no lock,
// which is safe because each file is replaced whole by a rename.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "agent/state_files.h"
#include "base/ip_address.h"
#include "base/json.h"
#include "cli/command_line.h"
#include "service/api_answers.h"

namespace zq::agent {

inline constexpr const char* kSettingsFile = "zq.conf";
inline constexpr const char* kDnsServerFile = "dns-server";

// A DNS filter preset: its name as the view shows it, and its resolver pair.
struct DnsPreset {
  std::string_view name;
  std::array<std::string_view, 2> resolvers;  // empty for "automatic"
};

// Index 0 is "automatic": the router's own resolver, no "dns-server" file.
inline constexpr std::array<DnsPreset, 6> kDnsPresets{{
    {"automatic", {}},
    {"adGuard", {"94.140.14.14", "94.140.15.15"}},
    {"adGuardFamily", {"94.140.14.15", "94.140.15.16"}},
    {"cloudflareMalware", {"1.1.1.2", "1.0.0.2"}},
    {"cloudflareFamily", {"1.1.1.3", "1.0.0.3"}},
    {"quad9", {"9.9.9.9", "149.112.112.112"}},
}};

// The preset's name; "automatic" for an index past the table.
std::string_view dns_preset_name(size_t index);

// The parsed zq.conf.
struct RouterSettings {
  std::optional<service::HopsMode> hops;
  bool manual = false;        // network-aware routing off ("Routing = manual"; sticks)
  bool routing_auto = false;  // a "Routing = auto" line was read
  bool auto_switch_off = false;
  bool rotation_off = false;
  std::optional<uint8_t> dns;  // an index into kDnsPresets

  bool operator==(const RouterSettings&) const = default;
};

// The three command-line facts the view depends on. Taken from the options rather than from the
// control contract, which exists only with --ctl, --ctl-account or --state-hook, so the status
// page can build the view without one.
struct SettingsFlags {
  bool manual = false;          // --manual
  bool no_auto_switch = false;  // --no-auto-switch
  bool remote_location = true;  // --remote-location is not "off"

  static SettingsFlags of(const cli::UpCommand& options);
  bool operator==(const SettingsFlags&) const = default;
};

// What the control socket's settings reply and the status page show.
struct SettingsView {
  std::string hops;      // a HopsMode word; when unset, "single" if manual else "automatic"
  std::string rotation;  // "off" or "automatic"
  bool network_aware = true;
  std::string dns;  // a preset name
  bool auto_switch = true;
  bool remote_location = false;   // a phone-commanded location is honoured
  bool remote_available = false;  // --remote-location is not "off"

  bool operator==(const SettingsView&) const = default;
};

// The view as a JSON object; written with json::dump_sorted_line its members come in byte order.
json::Json settings_view_json(const SettingsView& view);

// A requested change; every member optional. The control socket fills the first four, the status
// page may fill all six.
struct Patch {
  std::optional<std::string> hops = std::nullopt;
  std::optional<std::string> rotation = std::nullopt;
  std::optional<bool> network_aware = std::nullopt;
  std::optional<std::string> dns = std::nullopt;
  std::optional<bool> auto_switch = std::nullopt;
  std::optional<bool> remote_location = std::nullopt;
};

// One line the agent writes to zq.conf, as "{key} = {value}".
struct SettingLine {
  std::string_view key;  // "Hops", "PortRotation", "Routing", "AutoSwitch" or "Dns"
  std::string value;

  bool operator==(const SettingLine&) const = default;
};

enum class SettingsError : uint8_t {
  BadRequest,    // a patch member that does not read
  NotAvailable,  // turning the remote location on while --remote-location is "off"
  Io,            // zq.conf, "dns-server" or the remote-location marker failed
};
// "bad_request", "not_available", "io": the words the control socket and status page answer.
std::string_view settings_error_word(SettingsError error);

// "single", "automatic", "always", "always_three".
std::string_view hops_mode_word(service::HopsMode mode);

// The zq.conf grammar: lines split at "\n", one trailing "\r" dropped; a line without "=" is
// ignored; the key is the trimmed text before the first "=", the value the trimmed text after it
// up to the first "#", both compared in ASCII lower case. A later line overrides an earlier one,
// except that "Routing = manual" sticks. Unknown keys and values change nothing.
RouterSettings parse_settings(std::string_view text);

// zq.conf in `dir`, parsed. A missing file, any other read failure and bytes that are not UTF-8
// all give the defaults. --manual and --no-auto-switch force their settings on.
RouterSettings read_settings(const std::string& dir, bool manual_flag, bool no_auto_switch_flag);

// The settings of `dir` as the user sees them.
SettingsView settings_view(const std::string& dir, const SettingsFlags& flags);

// The patch's zq.conf lines in the order Hops, PortRotation, Routing, AutoSwitch, Dns, each only
// when its member is present. hops reads as a HopsMode in any case ("three" is written
// "always_three"); rotation must be "automatic" or "off" in any case; dns must be ASCII letters
// and digits naming a preset in any case, and is written as the preset's own spelling.
tl::expected<std::vector<SettingLine>, SettingsError> patch_to_setting_lines(const Patch& patch);

// zq.conf's text with the lines applied: a line whose key equals a patch key (ASCII
// case-insensitively) is replaced by the patch line at its first occurrence and dropped at every
// later one; every other line is kept byte for byte, followed by "\n"; patch keys the text did
// not hold are appended in patch order.
std::string rewrite_settings(std::string_view text, const std::vector<SettingLine>& lines);

// Whether a resolver address may go into "dns-server": IPv4 and none of 10/8, 172.16/12,
// 192.168/16, 169.254/16, 224/4, 255.255.255.255, 127/8 or 0.0.0.0.
bool usable_dns_server(const IpAddress& address);

// "dns-server" in `dir` for the preset: its first usable resolver and "\n", written only when it
// changes (mode 0600). Preset 0, none, or a preset without a usable address removes the file; a
// missing file is no error.
tl::expected<void, std::string> write_dns_server_file(const StateFilesLock& held,
                                                      const std::string& dir,
                                                      std::optional<uint8_t> preset);

// Applies a change from the control socket or the status page and answers the view read back
// from disk. Holds the state-files lock from reading zq.conf to the last file it writes, so two
// patches at once apply one after the other. Nothing is changed on BadRequest or NotAvailable; an
// Io error after zq.conf was written leaves the new zq.conf in place. Failures to write log WARN
// "could not write {}" or "could not record the remote location switch" with `error`.
tl::expected<SettingsView, SettingsError> apply_settings(const std::string& dir,
                                                         const SettingsFlags& flags,
                                                         const Patch& patch);

}  // namespace zq::agent
