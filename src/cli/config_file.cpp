/*
 * Parses the INI-style tunnel configuration text into a TunnelConfig, and also parses endpoints
 * and clears peer endpoints by public key. parse_config walks the text line by line, strips
 * comments, switches section on [Interface] and [Peer] headers, and hands each lowercased key with
 * its trimmed value to set_interface_key or set_peer_key. A peer is built in a local PeerConfig
 * and appended only when the next header or the end of text closes it with a PublicKey set. The
 * field setters return plain texts, which parse_config wraps in a ConfigError with the line
 * number.
 */
#include "cli/config_file.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "base/text.h"
#include "crypto/crypto.h"
#include "tunnel/key_text.h"

namespace zq::cli {

using uapi::parse_decimal;

std::string ConfigError::to_string() const {
  if (line == 0) return message;
  return fmt::format("line {}: {}", line, message);
}

namespace {

// An unknown field is echoed so the user can find the line, but a pasted key alone on a line
// ("<base64>=") reads as a field too, and echoing it would print most of a private key. No
// real field name comes near 32 characters, so longer names are shown cut short.
std::string shown_field(std::string_view key) {
  constexpr size_t kLongest = 32;
  // A 44-character name is shown as its first 4 characters followed by "... (44 characters)".
  if (key.size() <= kLongest) return std::string(key);
  return fmt::format("{}... ({} characters)", key.substr(0, 4), key.size());
}

using Error = tl::unexpected<std::string>;

Error config_fail(std::string message) { return tl::make_unexpected(std::move(message)); }

tl::expected<std::vector<IpPrefix>, std::string> parse_networks(std::string_view value) {
  std::vector<IpPrefix> out;
  // Every item must carry a prefix length; a value with no items yields an empty vector, which
  // add_networks reads as a reset.
  for (const std::string_view item : split_list(value)) {
    auto prefix = IpPrefix::parse(item, IpPrefix::Length::Required);
    if (!prefix) return config_fail(prefix.error());
    out.push_back(*prefix);
  }
  return out;
}

// Reads a key into a wiped buffer; the parser's temporary copy is wiped too.
tl::expected<Secret<32>, std::string> read_key(std::string_view value) {
  auto parsed = tunnel::parse_key(value);
  if (!parsed) return config_fail(parsed.error());
  Secret<32> key(*parsed);
  // The wipe comes after the copy into key, so the bytes are read before they are cleared.
  crypto::wipe(parsed->data(), parsed->size());
  return key;
}

tl::expected<MaybeOff<tunnel::PortSet>, std::string> read_ports(std::string_view value) {
  // The match on "off" ignores case; Off comes with a default-constructed set.
  if (value.empty() || ascii_lower(value) == "off")
    return MaybeOff<tunnel::PortSet>{Toggle::Off, {}};
  auto set = tunnel::PortSet::parse(value);
  if (!set) return config_fail(fmt::format("invalid Ports: {}", set.error()));
  return MaybeOff<tunnel::PortSet>{Toggle::On, std::move(*set)};
}

tl::expected<bool, std::string> read_bool(std::string_view value, std::string_view key) {
  if (value == "true") return true;
  if (value == "false") return false;
  return config_fail(fmt::format("invalid {}: expected true or false", key));
}

tl::expected<MaybeEmpty<uapi::Interval>, std::string> read_interval(std::string_view value) {
  // An empty value is recorded as Empty, which differs from a field that never appeared, whose
  // presence is left as it was.
  if (value.empty()) return MaybeEmpty<uapi::Interval>{Presence::Empty, uapi::Interval::off()};
  auto iv = uapi::parse_interval(value);
  if (!iv) return config_fail(fmt::format("invalid PortRotationInterval: {}", iv.error()));
  return MaybeEmpty<uapi::Interval>{Presence::Given, *iv};
}

// Address and AllowedIPs: an empty list (nothing but commas and blanks) resets to given empty;
// otherwise the networks are added.
tl::expected<void, std::string> add_networks(MaybeEmpty<std::vector<IpPrefix>>& list,
                                             std::string_view value) {
  auto nets = parse_networks(value);
  if (!nets) return config_fail(nets.error());
  if (nets->empty()) {
    list.presence = Presence::Empty;
    list.value.clear();
    return {};
  }
  list.presence = Presence::Given;
  list.value.insert(list.value.end(), nets->begin(), nets->end());
  return {};
}

tl::expected<void, std::string> set_interface_key(TunnelConfig& cfg, const std::string& key,
                                                  std::string_view value) {
  // parse_config has already lowercased the key, so field names match in any case.
  if (key == "privatekey") {
    if (value.empty()) {
      cfg.private_key = {Presence::Empty, {}};
      return {};
    }
    auto k = read_key(value);
    if (!k) return config_fail(k.error());
    cfg.private_key = {Presence::Given, *k};
  } else if (key == "listenport") {
    // Values above 65535 are refused, so the narrowing cast cannot truncate.
    const auto port = parse_decimal(value, 65535);
    if (!port) return config_fail("invalid ListenPort");
    cfg.listen_port = static_cast<uint16_t>(*port);
  } else if (key == "fwmark") {
    // An empty value, "0" or "off" all turn the mark off.
    if (value.empty() || value == "0" || ascii_lower(value) == "off") {
      cfg.fwmark = {Toggle::Off, 0};
      return {};
    }
    std::optional<uint64_t> mark;
    // Only a lowercase "0x" takes the hex path, and one '+' may follow it; "0xCA6C" accumulates to
    // 51820.
    if (value.starts_with("0x")) {
      std::string_view digits = value.substr(2);
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      uint64_t v = 0;
      bool ok = !digits.empty();
      for (char c : digits) {
        if (!ok) break;
        int d = -1;
        if (c >= '0' && c <= '9')
          d = c - '0';
        else if (c >= 'a' && c <= 'f')
          d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
          d = c - 'A' + 10;
        if (d < 0)
          ok = false;
        else
          v = v * 16 + static_cast<uint64_t>(d);
        // The check runs after every digit, so v never exceeds 0xFFFFFFFF before the next multiply
        // and cannot overflow the 64-bit accumulator.
        if (v > std::numeric_limits<uint32_t>::max()) ok = false;
      }
      if (ok) mark = v;
    } else {
      mark = parse_decimal(value, std::numeric_limits<uint32_t>::max());
    }
    if (!mark) return config_fail("invalid FwMark");
    cfg.fwmark = {Toggle::On, static_cast<uint32_t>(*mark)};
  } else if (key == "mtu") {
    const auto mtu = parse_decimal(value, 65535);
    if (!mtu) return config_fail("invalid MTU");
    cfg.mtu = static_cast<uint16_t>(*mtu);
  } else if (key == "address") {
    return add_networks(cfg.addresses, value);
  } else if (key == "preup") {
    // Each hook line is appended in file order, and an empty command is kept as an empty entry.
    cfg.pre_up.emplace_back(value);
  } else if (key == "postup") {
    cfg.post_up.emplace_back(value);
  } else if (key == "predown") {
    cfg.pre_down.emplace_back(value);
  } else if (key == "postdown") {
    cfg.post_down.emplace_back(value);
  } else if (key == "ports" || key == "advertisedports") {
    auto p = read_ports(value);
    if (!p) return config_fail(p.error());
    (key == "ports" ? cfg.ports : cfg.advertised_ports) = std::move(*p);
  } else if (key == "padding") {
    if (value.empty() || ascii_lower(value) == "off") {
      cfg.padding = {Toggle::Off, {}};
      return {};
    }
    auto r = uapi::parse_padding_range(value);
    if (!r) return config_fail(fmt::format("invalid Padding: {}", r.error()));
    cfg.padding = {Toggle::On, *r};
  } else if (key == "obfuscation") {
    if (value.empty()) {
      cfg.obfuscation = {Presence::Empty, uapi::ObfuscationMode::Off};
      return {};
    }
    auto m = uapi::parse_obfuscation_mode(value);
    if (!m) return config_fail(fmt::format("invalid Obfuscation: {}", m.error()));
    cfg.obfuscation = {Presence::Given, *m};
  } else if (key == "postquantum") {
    if (value.empty()) {
      cfg.post_quantum = {Presence::Empty, tunnel::PqMode::Off};
      return {};
    }
    auto m = tunnel::parse_pq_mode(value);
    if (!m) return config_fail(fmt::format("invalid PostQuantum: {}", m.error()));
    cfg.post_quantum = {Presence::Given, *m};
  } else if (key == "portrotationinterval") {
    auto iv = read_interval(value);
    if (!iv) return config_fail(iv.error());
    cfg.port_rotation_interval = *iv;
  } else if (key == "rotationready") {
    auto b = read_bool(value, "RotationReady");
    if (!b) return config_fail(b.error());
    cfg.rotation_ready = *b;
  } else if (key == "dns" || key == "table" || key == "saveconfig") {
    // These fields are refused with an error rather than ignored.
    return config_fail(fmt::format("{} is not implemented yet; remove it or use PostUp", key));
  } else {
    // The name is echoed through shown_field, so a long pasted key is cut short.
    return config_fail(fmt::format("unsupported Interface field {}", shown_field(key)));
  }
  return {};
}

tl::expected<void, std::string> set_peer_key(PeerConfig& peer, bool& has_public_key,
                                             const std::string& key, std::string_view value) {
  if (key == "publickey") {
    // PublicKey has no empty form; setting has_public_key lets parse_config accept the peer when
    // its section closes, and a repeated PublicKey overwrites the earlier one.
    auto k = read_key(value);
    if (!k) return config_fail(k.error());
    peer.public_key = *k;
    has_public_key = true;
  } else if (key == "presharedkey") {
    if (value.empty()) {
      peer.preshared_key = {Presence::Empty, {}};
      return {};
    }
    auto k = read_key(value);
    if (!k) return config_fail(k.error());
    peer.preshared_key = {Presence::Given, *k};
  } else if (key == "endpoint" || key == "relayendpoint") {
    auto& field = key == "endpoint" ? peer.endpoint : peer.relay_endpoint;
    // An empty value clears the chosen endpoint back to none.
    if (value.empty()) {
      field.reset();
      return {};
    }
    auto e = parse_endpoint(value);
    if (!e) return config_fail(e.error());
    field = std::move(*e);
  } else if (key == "endpointistransit") {
    auto b = read_bool(value, "EndpointIsTransit");
    if (!b) return config_fail(b.error());
    peer.endpoint_is_transit = *b;
  } else if (key == "allowedips") {
    return add_networks(peer.allowed_ips, value);
  } else if (key == "peerports" || key == "candidateports") {
    auto p = read_ports(value);
    if (!p) return config_fail(p.error());
    (key == "peerports" ? peer.peer_ports : peer.candidate_ports) = std::move(*p);
  } else if (key == "headermask") {
    // Only the exact lowercase words are accepted here, unlike Padding, which lowercases its
    // value.
    if (value == "on")
      peer.header_mask = true;
    else if (value == "off")
      peer.header_mask = false;
    else
      return config_fail("invalid HeaderMask: expected on or off");
  } else if (key == "obfuscationtrailer") {
    // An empty value selects V1.
    if (value.empty() || value == "v1")
      peer.obfuscation_trailer = ObfuscationTrailer::V1;
    else if (value == "v2")
      peer.obfuscation_trailer = ObfuscationTrailer::V2;
    else
      return config_fail("invalid ObfuscationTrailer: expected v1 or v2");
  } else if (key == "persistentkeepalive") {
    if (value.empty() || ascii_lower(value) == "off") {
      peer.persistent_keepalive = {Toggle::Off, 0};
      return {};
    }
    const auto secs = parse_decimal(value, 65535);
    if (!secs) return config_fail("invalid PersistentKeepalive");
    // A keepalive of 0 counts as off, so "0" and "off" end in the same state.
    if (*secs == 0)
      peer.persistent_keepalive = {Toggle::Off, 0};
    else
      peer.persistent_keepalive = {Toggle::On, static_cast<uint16_t>(*secs)};
  } else if (key == "portrotationinterval") {
    auto iv = read_interval(value);
    if (!iv) return config_fail(iv.error());
    peer.port_rotation_interval = *iv;
  } else {
    return config_fail(fmt::format("unsupported Peer field {}", shown_field(key)));
  }
  return {};
}

}  // namespace

tl::expected<Endpoint, std::string> parse_endpoint(std::string_view text) {
  // A literal socket address is tried first; otherwise the text is read as a host name with a
  // port, as in "gw:51820".
  if (auto sa = SocketAddr::parse(text)) return Endpoint{*sa};
  auto read_port = [](std::string_view p) -> std::optional<uint16_t> {
    const auto v = parse_decimal(p, 65535);
    if (!v) return std::nullopt;
    return static_cast<uint16_t>(*v);
  };
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos)
      return config_fail("invalid endpoint: missing closing ']'");
    // The port separator must follow ']' directly; since close + 1 is inside the text,
    // substr(close + 2) stays in range.
    if (close + 1 >= text.size() || text[close + 1] != ':')
      return config_fail("invalid endpoint: missing port separator");
    const auto port = read_port(text.substr(close + 2));
    if (!port) return config_fail("invalid endpoint port");
    const std::string_view host = text.substr(1, close - 1);
    if (host.empty()) return config_fail("invalid endpoint: empty host");
    return Endpoint{HostPort{std::string(host), *port}};
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return config_fail("invalid endpoint: missing port");
  const std::string_view host = text.substr(0, colon);
  // An unbracketed host may not contain ':', so "a:b:1" is refused instead of being split at the
  // last colon.
  if (host.empty() || host.find(':') != std::string_view::npos)
    return config_fail("invalid endpoint host");
  const auto port = read_port(text.substr(colon + 1));
  if (!port) return config_fail("invalid endpoint port");
  return Endpoint{HostPort{std::string(host), *port}};
}

tl::expected<TunnelConfig, ConfigError> parse_config(std::string_view text) {
  enum class Section { None, Interface, Peer };
  TunnelConfig cfg;
  Section section = Section::None;
  bool seen_interface = false;
  PeerConfig peer;
  bool peer_has_key = false;
  size_t peer_line = 0;

  auto error = [](size_t line, std::string message) {
    return tl::make_unexpected(ConfigError{std::move(message), line});
  };
  // This returns true outside a Peer section; inside one, it refuses a peer that has no key, and
  // otherwise moves the peer out and resets the local one.
  auto finish_peer = [&]() -> bool {
    if (section != Section::Peer) return true;
    if (!peer_has_key) return false;
    cfg.peers.push_back(std::move(peer));
    peer = PeerConfig{};
    peer_has_key = false;
    return true;
  };

  size_t line_no = 0;
  size_t pos = 0;
  // The test uses <= so that a final line without a line feed is still read; pos = nl + 1 then
  // passes the end and stops the loop.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    const bool last = nl == std::string_view::npos;
    if (last) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++line_no;
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    // Text that ends in a line feed leaves an empty last piece, which is not counted as a line.
    if (last && line.empty()) break;  // nothing after the final line feed

    const size_t hash = line.find('#');
    // A '#' anywhere cuts the rest of the line, so no value can contain '#'.
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    line = trim(line);
    if (line.empty()) continue;

    // The name between the brackets is neither trimmed nor lowercased, so "[ Peer ]" and "[peer]"
    // are refused as unsupported sections.
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      // The open peer is closed before any header takes effect; a missing key is reported at that
      // peer's header line.
      if (!finish_peer()) return error(peer_line, "Peer section is missing PublicKey");
      const std::string_view name = line.substr(1, line.size() - 2);
      if (name == "Interface") {
        // Only a second [Interface] is refused; returning to [Interface] after a peer is allowed.
        if (seen_interface)
          return error(line_no, "multiple [Interface] sections are not supported");
        seen_interface = true;
        section = Section::Interface;
      } else if (name == "Peer") {
        peer = PeerConfig{};
        peer_has_key = false;
        peer_line = line_no;
        section = Section::Peer;
      } else {
        // A key pasted as a header must not be echoed whole, as with unknown fields.
        return error(line_no, fmt::format("unsupported section [{}]", shown_field(name)));
      }
      continue;
    }

    // The split is at the first '=', so base64 padding stays in the value: "PublicKey = abc="
    // gives the key "publickey" and the value "abc=".
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return error(line_no, "expected key = value");
    const std::string key = ascii_lower(trim(line.substr(0, eq)));
    const std::string_view value = trim(line.substr(eq + 1));
    tl::expected<void, std::string> r;
    switch (section) {
      case Section::None:
        return error(line_no, "setting found outside of a section");
      case Section::Interface:
        r = set_interface_key(cfg, key, value);
        break;
      case Section::Peer:
        r = set_peer_key(peer, peer_has_key, key, value);
        break;
    }
    // A setter's plain text gets the current line number attached here.
    if (!r) return error(line_no, r.error());
  }
  // The end of the text closes the last peer, as a header would.
  if (!finish_peer()) return error(peer_line, "Peer section is missing PublicKey");
  return cfg;
}

bool clear_peer_endpoints(std::vector<PeerConfig>& peers,
                          const std::array<uint8_t, 32>& public_key) {
  // The key is wrapped in Secret so that it compares through the same operator as peer.public_key.
  const Secret<32> wanted(public_key);
  bool matched = false;
  // Duplicate public keys are not removed during parsing, so every matching peer has both of its
  // endpoints cleared, and the result tells whether any peer matched.
  for (PeerConfig& peer : peers) {
    if (!(peer.public_key == wanted)) continue;
    peer.endpoint.reset();
    peer.relay_endpoint.reset();
    matched = true;
  }
  return matched;
}

}  // namespace zq::cli
