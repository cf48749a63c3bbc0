#include "uapi/set_request.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "base/log.h"
#include "base/secret.h"
#include "tunnel/key_text.h"
#include "uapi/uapi_protocol.h"

namespace zq::uapi {
namespace {

constexpr uint32_t kRotationAutoSeconds = 900;
constexpr uint32_t kRotationMinSeconds = 120;
constexpr uint32_t kRotationMaxSeconds = 86'400;
constexpr uint16_t kPaddingMaxSize = 9068;
constexpr uint16_t kMtuLadderMin = 1280;

struct Refusal {
  uint32_t err;
  std::string reason;
};

Refusal refuse(std::string reason) { return Refusal{kErrnoInvalid, std::move(reason)}; }

// A 32-byte key as the UAPI reads it, held in a wiped buffer from the start.
std::optional<KeySecret> parse_key_secret(std::string_view text) {
  auto key = tunnel::parse_uapi_key(text);
  if (!key) return std::nullopt;
  KeySecret s(*key);
  secure_wipe(key->data(), key->size());
  return s;
}

std::optional<uint16_t> parse_u16(std::string_view text) {
  auto v = parse_decimal(text, 0xFFFF);
  if (!v) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

std::optional<uint32_t> parse_u32(std::string_view text) {
  auto v = parse_decimal(text, 0xFFFFFFFFu);
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

// Empty clears; otherwise a port set.
std::optional<std::optional<tunnel::PortSet>> parse_optional_ports(std::string_view text) {
  if (text.empty()) return std::optional<tunnel::PortSet>();
  auto set = tunnel::parse_port_set(text);
  if (!set) return std::nullopt;
  return std::optional<tunnel::PortSet>(std::move(*set));
}

std::optional<bool> protocol_version_ok(std::string_view text) {
  auto v = parse_u32(text);
  if (!v) return std::nullopt;
  return *v == 1 || *v == 2;
}

class Parser {
 public:
  explicit Parser(SetTransaction& out) : out_(out) {}

  // Returns a refusal, or nothing when the line was taken.
  std::optional<Refusal> line(std::string_view key, std::string_view value) {
    if (section_) return peer_line(key, value);
    return interface_line(key, value);
  }

  // The end of the request: a pending section is applied.
  void finish() { close_section(); }

 private:
  template <typename T>
  void emit(T&& operation) {
    out_.operations.emplace_back(std::forward<T>(operation));
  }

  std::optional<Refusal> interface_line(std::string_view key, std::string_view value) {
    if (key == "public_key") return open_section(value);
    if (key == "private_key") {
      auto k = parse_key_secret(value);
      if (!k) return refuse("bad private_key");
      op::PrivateKey o;
      if (!k->is_zero()) o.key = std::move(*k);
      emit(std::move(o));
      return std::nullopt;
    }
    if (key == "listen_port") {
      auto p = parse_u16(value);
      if (!p) return refuse("bad listen_port");
      emit(op::ListenPort{*p});
      return std::nullopt;
    }
    if (key == "fwmark") {
      auto m = parse_u32(value);
      if (!m) return refuse("bad fwmark");
      emit(op::Fwmark{*m});
      return std::nullopt;
    }
    if (key == "replace_peers") {
      auto b = parse_uapi_bool(value);
      if (!b) return refuse("bad replace_peers");
      if (*b) emit(op::ReplacePeers{});
      return std::nullopt;
    }
    if (key == "protocol_version") {
      auto ok = protocol_version_ok(value);
      if (!ok || !*ok) return refuse("unsupported protocol_version");
      return std::nullopt;
    }
    if (key == "roam") {
      emit(op::Roam{std::string(value)});
      return std::nullopt;
    }
    if (key == "ports" || key == "advertised_ports") {
      auto ports = parse_optional_ports(value);
      if (!ports) return refuse(fmt::format("bad {}", key));
      if (key == "ports")
        emit(op::Ports{std::move(*ports)});
      else
        emit(op::AdvertisedPorts{std::move(*ports)});
      return std::nullopt;
    }
    if (key == "pq_psk") {
      auto m = tunnel::parse_pq_mode(value);
      if (!m) return refuse("bad pq_psk");
      emit(op::PqPsk{*m});
      return std::nullopt;
    }
    if (key == "padding") {
      if (value.empty()) {
        emit(op::Padding{});
        return std::nullopt;
      }
      auto r = parse_padding_range(value);
      if (!r || r->max > kPaddingMaxSize) return refuse("bad padding");
      emit(op::Padding{*r});
      return std::nullopt;
    }
    if (key == "mtu_ladder") {
      auto v = parse_u16(value);
      if (!v || *v < kMtuLadderMin) return refuse("bad mtu_ladder");
      emit(op::MtuLadder{*v});
      return std::nullopt;
    }
    if (key == "obfuscation") {
      if (value.empty()) {
        emit(op::Obfuscation{});
        return std::nullopt;
      }
      auto m = parse_obfuscation_mode(value);
      if (!m) return refuse("bad obfuscation");
      emit(op::Obfuscation{*m});
      return std::nullopt;
    }
    if (key == "dial_memory") {
      emit(op::DialMemory{std::string(value)});
      return std::nullopt;
    }
    if (key == "liveness_probe") {
      auto p = parse_liveness_probe(value);
      if (!p) return refuse("bad liveness_probe");
      emit(*p);
      return std::nullopt;
    }
    if (key == "rotation_ready" || key == "rotation_ladder" || key == "mesh_default_route") {
      auto b = parse_uapi_bool(value);
      if (!b) return refuse(fmt::format("bad {}", key));
      if (key == "rotation_ready")
        emit(op::RotationReady{*b});
      else if (key == "rotation_ladder")
        emit(op::RotationLadder{*b});
      else
        emit(op::MeshDefaultRoute{*b});
      return std::nullopt;
    }
    if (key == "mesh_private_key") {
      op::MeshPrivateKey o;
      if (!value.empty()) {
        auto k = parse_key_secret(value);
        if (!k) return refuse("bad mesh_private_key");
        if (!k->is_zero()) o.key = std::move(*k);
      }
      emit(std::move(o));
      return std::nullopt;
    }
    if (key == "mesh_listen_port") {
      auto p = parse_u16(value);
      if (!p) return refuse("bad mesh_listen_port");
      emit(op::MeshListenPort{*p});
      return std::nullopt;
    }
    if (key == "port_rotation_interval") {
      auto iv = parse_rotation_interval(value);
      if (!iv) return refuse("bad port_rotation_interval");
      emit(op::PortRotationInterval{*iv});
      return std::nullopt;
    }
    return refuse("unknown interface key");
  }

  std::optional<Refusal> open_section(std::string_view value) {
    // The section before is complete whatever this key turns out to be.
    close_section();
    auto key = tunnel::parse_uapi_key(value);
    if (!key) return refuse("bad public_key");
    section_.emplace();
    section_->public_key = *key;
    first_line_of_section_ = true;
    return std::nullopt;
  }

  void close_section() {
    if (!section_) return;
    emit(std::move(*section_));
    section_.reset();
  }

  std::optional<Refusal> peer_line(std::string_view key, std::string_view value) {
    const bool first = first_line_of_section_;
    first_line_of_section_ = false;
    PeerSection& s = *section_;
    if (key == "public_key") return open_section(value);
    if (key == "identity") {
      if (!first) return refuse("identity must open its section");
      if (value.empty() || value == "session")
        s.mesh = false;
      else if (value == "mesh")
        s.mesh = true;
      else
        return refuse("bad identity");
      return std::nullopt;
    }
    if (key == "remove") {
      auto b = parse_uapi_bool(value);
      if (!b) return refuse("bad remove");
      s.remove = *b;
      return std::nullopt;
    }
    if (key == "endpoint" || key == "relay_endpoint") {
      Change<SocketAddr> change{std::optional<SocketAddr>()};
      if (!value.empty()) {
        auto a = parse_uapi_endpoint(value);
        if (!a) return refuse(fmt::format("bad {}", key));
        change = std::optional<SocketAddr>(*a);
      }
      (key == "endpoint" ? s.endpoint : s.relay_endpoint) = change;
      return std::nullopt;
    }
    if (key == "preshared_key") {
      s.preshared_key = std::optional<KeySecret>();
      if (!value.empty()) {
        auto k = parse_key_secret(value);
        if (!k) return refuse("bad preshared_key");
        // The standard protocol's way to take a preshared key away is the all-zero key.
        if (!k->is_zero()) s.preshared_key = std::optional<KeySecret>(std::move(*k));
      }
      return std::nullopt;
    }
    if (key == "persistent_keepalive_interval") {
      auto v = parse_u16(value);
      if (!v) return refuse("bad persistent_keepalive_interval");
      s.persistent_keepalive = *v;
      return std::nullopt;
    }
    if (key == "port_rotation_interval") {
      if (value.empty()) {
        s.rotation_off = false;
        return std::nullopt;
      }
      auto iv = parse_interval(value);
      if (!iv) return refuse("bad port_rotation_interval");
      if (iv->is_off()) {
        s.rotation_off = true;
      } else {
        s.rotation_off = false;
        ZQ_LOG(Debug, "quor::net::noise",
               fmt::format("peer({}) - UAPI: per-peer port_rotation_interval other than off "
                           "ignored",
                           tunnel::key_short(s.public_key)));
      }
      return std::nullopt;
    }
    if (key == "candidate_ports") {
      auto ports = parse_optional_ports(value);
      if (!ports) return refuse("bad candidate_ports");
      s.candidate_ports = std::move(*ports);
      return std::nullopt;
    }
    if (key == "pq_psk") {
      auto m = tunnel::parse_pq_mode(value);
      if (!m) return refuse("bad pq_psk");
      s.pq_mode = *m;
      return std::nullopt;
    }
    if (key == "obfuscation_trailer") {
      if (value.empty() || value == "v1")
        s.trailer_v2 = false;
      else if (value == "v2")
        s.trailer_v2 = true;
      else
        return refuse("bad obfuscation_trailer");
      return std::nullopt;
    }
    if (key == "header_mask") {
      if (value == "on")
        s.header_mask = true;
      else if (value == "off")
        s.header_mask = false;
      else
        return refuse("bad header_mask");
      return std::nullopt;
    }
    if (key == "exit_serve") {
      auto b = parse_uapi_bool(value);
      if (!b) return refuse("bad exit_serve");
      s.exit_serve = *b;
      return std::nullopt;
    }
    if (key == "allowed_ip") {
      auto p = parse_allowed_ip(value);
      if (!p) return refuse("bad allowed_ip");
      s.allowed_ips.push_back(*p);
      return std::nullopt;
    }
    if (key == "replace_allowed_ips") {
      auto b = parse_uapi_bool(value);
      if (!b) return refuse("bad replace_allowed_ips");
      if (*b) {
        // As in the standard protocol: the list is emptied here, prefixes named after this line
        // make up the new one.
        s.replace_allowed_ips = true;
        s.allowed_ips.clear();
      }
      return std::nullopt;
    }
    if (key == "protocol_version") {
      auto ok = protocol_version_ok(value);
      if (!ok || !*ok) return refuse("unsupported protocol_version");
      return std::nullopt;
    }
    return refuse("unknown peer key");
  }

  SetTransaction& out_;
  std::optional<PeerSection> section_;
  bool first_line_of_section_ = false;
};

}  // namespace

std::optional<bool> parse_uapi_bool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

std::optional<IpPrefix> parse_allowed_ip(std::string_view text) {
  auto prefix = IpPrefix::parse(text, IpPrefix::Length::Required);
  if (!prefix) return std::nullopt;
  return *prefix;
}

std::optional<SocketAddr> parse_uapi_endpoint(std::string_view text) {
  return SocketAddr::parse(text);
}

std::optional<op::LivenessProbe> parse_liveness_probe(std::string_view text) {
  const size_t a = text.find(',');
  if (a == std::string_view::npos) return std::nullopt;
  const size_t b = text.find(',', a + 1);
  if (b == std::string_view::npos || text.find(',', b + 1) != std::string_view::npos)
    return std::nullopt;
  auto src = IpAddress::parse(text.substr(0, a));
  auto dst = IpAddress::parse(text.substr(a + 1, b - a - 1));
  auto port = parse_u16(text.substr(b + 1));
  if (!src || !dst || !port || src->v6 || dst->v6) return std::nullopt;
  return op::LivenessProbe{*src, *dst, *port};
}

std::optional<uint32_t> parse_rotation_interval(std::string_view text) {
  if (text.empty()) return 0u;
  auto iv = parse_interval(text);
  if (!iv) return std::nullopt;
  if (iv->is_off()) return 0u;
  if (iv->is_auto()) return kRotationAutoSeconds;
  const uint64_t s = std::clamp<uint64_t>(iv->seconds(), kRotationMinSeconds, kRotationMaxSeconds);
  return static_cast<uint32_t>(s);
}

uint32_t run_set_transaction(const SetTransaction& transaction, SetTarget& target) {
  for (const auto& operation : transaction.operations) {
    const uint32_t err = target.apply(operation);
    if (err != 0) return err;
  }
  return transaction.refusal;
}

namespace {

// A prefix with its host bits cleared, as the device stores it.
struct MaskedPrefix {
  IpAddress addr;
  uint8_t len = 0;
  static MaskedPrefix of(const IpPrefix& p) { return {p.addr.masked(p.len), p.len}; }
  bool operator==(const MaskedPrefix& o) const {
    return len == o.len && addr.v6 == o.addr.v6 && addr.bytes == o.addr.bytes;
  }
};

struct MaskedPrefixHash {
  size_t operator()(const MaskedPrefix& p) const {
    // FNV-1a over the bytes, the length and the family.
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](uint8_t b) { h = (h ^ b) * 1099511628211ull; };
    for (uint8_t b : p.addr.bytes) mix(b);
    mix(p.len);
    mix(p.addr.v6 ? 1 : 0);
    return static_cast<size_t>(h);
  }
};

}  // namespace

PeerUpdate merge_peer_section(const PeerSection& s, const std::optional<PeerUpdate>& current) {
  PeerUpdate u = current ? *current : PeerUpdate{};
  u.public_key = s.public_key;
  u.remove = s.remove;
  u.mesh = s.mesh;
  if (s.endpoint) u.endpoint = *s.endpoint;
  if (s.relay_endpoint) u.relay_endpoint = *s.relay_endpoint;
  if (s.replace_allowed_ips) u.allowed_ips.clear();
  if (!s.allowed_ips.empty()) {
    // The device stores prefixes masked; compare them that way so 10.1.2.3/8 and 10.0.0.0/8
    // count once. A set keeps this linear: country lists and split-tunnel tables bring tens of
    // thousands of prefixes in one request, and the merge runs while the device is held.
    std::unordered_set<MaskedPrefix, MaskedPrefixHash> known;
    known.reserve(u.allowed_ips.size() + s.allowed_ips.size());
    for (const auto& p : u.allowed_ips) known.insert(MaskedPrefix::of(p));
    u.allowed_ips.reserve(u.allowed_ips.size() + s.allowed_ips.size());
    for (const auto& prefix : s.allowed_ips) {
      if (known.insert(MaskedPrefix::of(prefix)).second) u.allowed_ips.push_back(prefix);
    }
  }
  if (s.persistent_keepalive) {
    if (*s.persistent_keepalive == 0)
      u.persistent_keepalive.reset();
    else
      u.persistent_keepalive = *s.persistent_keepalive;
  } else if (u.persistent_keepalive && *u.persistent_keepalive == 0) {
    u.persistent_keepalive.reset();
  }
  if (s.preshared_key) u.preshared_key = *s.preshared_key;
  if (s.rotation_off) u.rotation_off = *s.rotation_off;
  if (s.candidate_ports) u.candidate_ports = *s.candidate_ports;
  if (s.trailer_v2) u.trailer_v2 = *s.trailer_v2;
  if (s.header_mask) u.header_mask = *s.header_mask;
  if (s.exit_serve) u.exit_serve = *s.exit_serve;
  if (s.pq_mode) u.pq_mode = *s.pq_mode;
  return u;
}

SetTransaction parse_set_lines(const std::vector<std::string>& lines) {
  SetTransaction out;
  Parser parser(out);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    const size_t eq = line.find('=');
    std::optional<Refusal> refusal;
    if (eq == std::string_view::npos)
      refusal = Refusal{kErrnoProtocol, "line without '='"};
    else
      refusal = parser.line(line.substr(0, eq), line.substr(eq + 1));
    if (refusal) {
      out.refusal = refusal->err;
      out.refused_line = i;
      out.reason = std::move(refusal->reason);
      return out;  // the pending section, if any, is dropped with the refused line
    }
  }
  parser.finish();
  return out;
}

}  // namespace zq::uapi
