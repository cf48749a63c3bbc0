/*
 * Reads and writes the router's settings file, a key = value text where a value stops at '#', and
 * the DNS server file derived from it. parse_settings folds lines into RouterSettings, with later
 * lines overriding earlier ones; read_settings and settings_view add the command-line flags and
 * produce the outward view. apply_settings validates a patch into SettingLines, then under
 * StateFilesLock rewrites zq.conf in place, rewrites the DNS file from the rewritten text, records
 * the remote-location switch, and finally rereads everything into a fresh view.
 */
#include "agent/settings.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agent/log_targets.h"
#include "base/file_read.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/text.h"

namespace zq::agent {
namespace {

constexpr std::string_view kHopsKey = "Hops";
constexpr std::string_view kRotationKey = "PortRotation";
constexpr std::string_view kRoutingKey = "Routing";
constexpr std::string_view kAutoSwitchKey = "AutoSwitch";
constexpr std::string_view kDnsKey = "Dns";

std::string settings_path(const std::string& dir, const char* name) { return dir + "/" + name; }

// Exact, case-sensitive comparison; callers pass lowercased values.
bool is_one_of(std::string_view value, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), value) != words.end();
}

// Calls `each` with every line of `text`, split at "\n". The empty piece after a final "\n" is no
// line, so a file does not grow a blank line each time it is rewritten.
template <typename Each>
void for_each_line(std::string_view text, Each&& each) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      each(text);
      return;
    }
    each(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
}

// The trimmed text before the first "=", or none for a line without one.
std::optional<std::string_view> line_key(std::string_view line) {
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return trim(line.substr(0, eq));
}

// Returns the preset's index, matched case-insensitively by name.
std::optional<uint8_t> dns_preset_named(std::string_view lowered) {
  for (size_t i = 0; i < kDnsPresets.size(); ++i) {
    if (ascii_iequals(kDnsPresets[i].name, lowered)) return static_cast<uint8_t>(i);
  }
  return std::nullopt;
}

// Key and value arrive lowercased and trimmed. Unknown keys and unrecognised values leave the
// settings untouched.
void apply_line(RouterSettings& s, std::string_view key, std::string_view value) {
  if (key == "routing") {
    if (value == "manual") s.manual = true;
    if (value == "auto") s.routing_auto = true;
  } else if (key == "hops") {
    if (auto mode = service::parse_hops_mode(value)) s.hops = mode;
  } else if (key == "autoswitch") {
    // Both directions are handled, so the last autoswitch line in the file wins.
    if (is_one_of(value, {"false", "off", "no", "0"})) s.auto_switch_off = true;
    if (is_one_of(value, {"true", "on", "yes", "1"})) s.auto_switch_off = false;
  } else if (key == "portrotation") {
    if (is_one_of(value, {"off", "false", "no", "0"})) s.rotation_off = true;
    if (is_one_of(value, {"automatic", "on", "true", "yes", "1"})) s.rotation_off = false;
  } else if (key == "dns") {
    if (auto preset = dns_preset_named(value)) s.dns = preset;
  }
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A file that is already absent counts as removed.
tl::expected<void, std::string> remove_if_exists(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return tl::unexpected("remove " + path + ": " + os_error_text(errno));
  return {};
}

// The zq.conf part of apply_settings, under the caller's lock.
tl::expected<void, SettingsError> rewrite_settings_file(const StateFilesLock& held,
                                                        const std::string& dir,
                                                        const std::vector<SettingLine>& lines,
                                                        bool has_dns) {
  const std::string path = settings_path(dir, kSettingsFile);
  auto old = read_file_if_exists(path);
  if (!old) return tl::unexpected(SettingsError::Io);
  const std::string text = rewrite_settings(old->value_or(std::string()), lines);
  if (auto wrote = write_if_changed(path, text); !wrote) {
    ZQ_LOG(Warn, kSettingsLog, fmt::format("could not write {}", path), {"error", wrote.error()});
    return tl::unexpected(SettingsError::Io);
  }
  if (has_dns) {
    auto wrote = write_dns_server_file(held, dir, parse_settings(text).dns);
    if (!wrote) {
      ZQ_LOG(Warn, kSettingsLog, fmt::format("could not write {}", kDnsServerFile),
             {"error", wrote.error()});
      return tl::unexpected(SettingsError::Io);
    }
  }
  return {};
}

}  // namespace

// An index past the table falls back to preset 0's name.
std::string_view dns_preset_name(size_t index) {
  return index < kDnsPresets.size() ? kDnsPresets[index].name : kDnsPresets[0].name;
}

// Brace order follows SettingsFlags' member order.
SettingsFlags SettingsFlags::of(const cli::UpCommand& options) {
  return {options.manual, options.no_auto_switch, options.remote_location};
}

json::Json settings_view_json(const SettingsView& view) {
  json::Json out = json::Json::object();
  out["auto_switch"] = view.auto_switch;
  out["dns"] = view.dns;
  out["hops"] = view.hops;
  out["network_aware"] = view.network_aware;
  out["remote_available"] = view.remote_available;
  out["remote_location"] = view.remote_location;
  out["rotation"] = view.rotation;
  return out;
}

// Values outside the enum read as "io".
std::string_view settings_error_word(SettingsError error) {
  switch (error) {
    case SettingsError::BadRequest:
      return "bad_request";
    case SettingsError::NotAvailable:
      return "not_available";
    case SettingsError::Io:
      return "io";
  }
  return "io";
}

// Values outside the enum read as "automatic".
std::string_view hops_mode_word(service::HopsMode mode) {
  switch (mode) {
    case service::HopsMode::Single:
      return "single";
    case service::HopsMode::Automatic:
      return "automatic";
    case service::HopsMode::Always:
      return "always";
    case service::HopsMode::AlwaysThree:
      return "always_three";
  }
  return "automatic";
}

RouterSettings parse_settings(std::string_view text) {
  RouterSettings s;
  for_each_line(text, [&](std::string_view line) {
    // Strips a CRLF ending so Windows-edited files parse the same.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto key = line_key(line);
    if (!key) return;
    // The value is everything after the first '=' up to any '#'. For example, "Dns = Quad # fast"
    // gives key "dns" and value "quad".
    std::string_view value = line.substr(line.find('=') + 1);
    value = value.substr(0, value.find('#'));
    apply_line(s, ascii_lower(*key), ascii_lower(trim(value)));
  });
  return s;
}

RouterSettings read_settings(const std::string& dir, bool manual_flag, bool no_auto_switch_flag) {
  RouterSettings s;
  // A missing or unreadable file leaves the defaults. The flags can only force manual or
  // auto-switch-off on, never off.
  if (auto text = read_file_if_exists(settings_path(dir, kSettingsFile)); text && text->has_value())
    s = parse_settings(**text);
  if (manual_flag) s.manual = true;
  if (no_auto_switch_flag) s.auto_switch_off = true;
  return s;
}

SettingsView settings_view(const std::string& dir, const SettingsFlags& flags) {
  const RouterSettings s = read_settings(dir, flags.manual, flags.no_auto_switch);
  SettingsView view;
  // Without a hops line, the default follows routing: "single" when manual, otherwise "automatic".
  if (s.hops)
    view.hops = hops_mode_word(*s.hops);
  else
    view.hops = s.manual ? "single" : "automatic";
  view.rotation = s.rotation_off ? "off" : "automatic";
  view.network_aware = !s.manual;
  // An unset DNS preset shows as preset 0.
  view.dns = dns_preset_name(s.dns.value_or(0));
  view.auto_switch = !s.auto_switch_off;
  // remote_available tells whether the command line allows the option; remote_location reports
  // whether it is currently allowed.
  view.remote_location = remote_location_allowed(flags.remote_location, dir);
  view.remote_available = flags.remote_location;
  return view;
}

tl::expected<std::vector<SettingLine>, SettingsError> patch_to_setting_lines(const Patch& patch) {
  std::vector<SettingLine> lines;
  if (patch.hops) {
    // Hops and rotation are matched case-insensitively but written as the canonical lowercase
    // word.
    const auto mode = service::parse_hops_mode(ascii_lower(*patch.hops));
    if (!mode) return tl::unexpected(SettingsError::BadRequest);
    lines.push_back({kHopsKey, std::string(hops_mode_word(*mode))});
  }
  if (patch.rotation) {
    std::string word = ascii_lower(*patch.rotation);
    if (word != "automatic" && word != "off") return tl::unexpected(SettingsError::BadRequest);
    lines.push_back({kRotationKey, std::move(word)});
  }
  if (patch.network_aware) lines.push_back({kRoutingKey, *patch.network_aware ? "auto" : "manual"});
  if (patch.auto_switch) lines.push_back({kAutoSwitchKey, *patch.auto_switch ? "true" : "false"});
  if (patch.dns) {
    const std::string& name = *patch.dns;
    // Only letters and digits, so the value can neither start a comment nor split the line.
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_ascii_alnum))
      return tl::unexpected(SettingsError::BadRequest);
    // Reuses the file parser for the name lookup, so the same case-insensitive preset matching
    // applies, and the canonical preset name is what gets written.
    const auto preset = parse_settings(fmt::format("{} = {}", kDnsKey, name)).dns;
    if (!preset) return tl::unexpected(SettingsError::BadRequest);
    lines.push_back({kDnsKey, std::string(dns_preset_name(*preset))});
  }
  return lines;
}

// Lines whose key matches a setting case-insensitively are replaced, and all other lines, comments
// included, are kept verbatim. For example, "hops=single\n#x\nHOPS=always\n" with Hops=automatic
// gives "Hops = automatic\n#x\n": the first match is rewritten, later duplicates are dropped, and
// settings that matched nothing are appended at the end.
std::string rewrite_settings(std::string_view text, const std::vector<SettingLine>& lines) {
  std::vector<bool> written(lines.size(), false);
  std::string out;
  out.reserve(text.size() + 64);
  for_each_line(text, [&](std::string_view line) {
    const auto key = line_key(line);
    const auto match =
        key ? std::find_if(lines.begin(), lines.end(),
                           [&](const SettingLine& l) { return ascii_iequals(l.key, *key); })
            : lines.end();
    if (match == lines.end()) {
      out.append(line);
      out += '\n';
      return;
    }
    const auto i = static_cast<size_t>(match - lines.begin());
    if (written[i]) return;
    written[i] = true;
    out += fmt::format("{} = {}\n", match->key, match->value);
  });
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!written[i]) out += fmt::format("{} = {}\n", lines[i].key, lines[i].value);
  }
  return out;
}

bool usable_dns_server(const IpAddress& address) {
  if (address.v6) return false;
  const uint32_t h = address.v4_host();
  const auto in = [h](uint32_t net, unsigned len) {
    return (h & (~uint32_t{0} << (32 - len))) == net;
  };
  return !(in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0xA9FE0000, 16) ||
           in(0xE0000000, 4) || h == 0xFFFFFFFF || address.is_loopback() || h == 0);
}

// Requiring the lock type only proves that the caller holds StateFilesLock.
tl::expected<void, std::string> write_dns_server_file(const StateFilesLock& /*held*/,
                                                      const std::string& dir,
                                                      std::optional<uint8_t> preset) {
  const std::string path = settings_path(dir, kDnsServerFile);
  // Writes the preset's first resolver that parses and is usable. Preset 0, no preset, an
  // out-of-range index, or a preset with no usable resolver all remove the file.
  if (preset && *preset != 0 && *preset < kDnsPresets.size()) {
    for (std::string_view text : kDnsPresets[*preset].resolvers) {
      const auto address = IpAddress::parse(text);
      if (!address || !usable_dns_server(*address)) continue;
      auto wrote = write_if_changed(path, fmt::format("{}\n", text));
      if (!wrote) return tl::unexpected(wrote.error());
      return {};
    }
  }
  return remove_if_exists(path);
}

tl::expected<SettingsView, SettingsError> apply_settings(const std::string& dir,
                                                         const SettingsFlags& flags,
                                                         const Patch& patch) {
  // The whole patch is validated before the lock is taken, so a bad request writes nothing.
  auto lines = patch_to_setting_lines(patch);
  if (!lines) return tl::unexpected(lines.error());
  // Turning the remote location on needs the command-line flag; turning it off is always allowed.
  if (patch.remote_location == true && !flags.remote_location)
    return tl::unexpected(SettingsError::NotAvailable);

  // One writer at a time from the read of zq.conf to the last file written: the files share
  // fixed temporary names, and a patch must not undo another's lines.
  const StateFilesLock held;
  // An empty set of lines leaves zq.conf and the DNS file untouched.
  if (!lines->empty()) {
    if (auto done = rewrite_settings_file(held, dir, *lines, patch.dns.has_value()); !done)
      return tl::unexpected(done.error());
  }
  if (patch.remote_location) {
    if (auto done = set_remote_location_off(held, dir, *patch.remote_location); !done) {
      ZQ_LOG(Warn, kSettingsLog, "could not record the remote location switch",
             {"error", done.error()});
      return tl::unexpected(SettingsError::Io);
    }
  }
  // The view is reread from disk after the writes, so it shows what was actually stored.
  return settings_view(dir, flags);
}

}  // namespace zq::agent
