/*
 * Turns the lines of a UAPI "set" request into a SetTransaction: a list of operations in request
 * order, plus the code, line index and reason of the first refused line. Parser sends each
 * key=value line through one of two key tables. Interface keys are read until the first
 * "public_key" line. That line opens a peer section, and every later line goes to the peer table.
 * A section is gathered in a PeerSection and emitted as one operation when the next "public_key"
 * comes or the request ends. run_set_transaction then applies the operations to a SetTarget, and
 * merge_peer_section folds an emitted section into a peer's current state.
 */
#include "uapi/set_request.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <unordered_set>

#include "base/log.h"
#include "base/secret.h"
#include "tunnel/key_text.h"
#include "uapi/log_targets.h"
#include "uapi/uapi_protocol.h"

namespace zq::uapi {
namespace {

// "auto" maps to this many seconds; any explicit interval is clamped between the next two bounds.
constexpr uint32_t kRotationAutoSeconds = 900;
constexpr uint32_t kRotationMinSeconds = 120;
constexpr uint32_t kRotationMaxSeconds = 86'400;
// Upper limit for the max of a padding range; a wider range is refused.
constexpr uint16_t kPaddingMaxSize = 9068;
// Smallest value "mtu_ladder" accepts, so 1279 is refused and 1280 is taken.
constexpr uint16_t kMtuLadderMin = 1280;

// A refused line's errno code and the reason recorded with it in the transaction.
struct Refusal {
  uint32_t err;
  std::string reason;
};

// Every step refusal uses kErrnoInvalid; only a line without '=' gets kErrnoProtocol in
// parse_set_lines.
Refusal refuse(std::string reason) { return Refusal{kErrnoInvalid, std::move(reason)}; }

// A 32-byte key as the UAPI reads it, held in a wiped buffer from the start.
std::optional<KeySecret> parse_key_secret(std::string_view text) {
  // The parsed key is copied into the wiped buffer, and then the plain copy is wiped, so key bytes
  // do not stay in ordinary memory.
  auto key = tunnel::parse_uapi_key(text);
  if (!key) return std::nullopt;
  KeySecret s(*key);
  secure_wipe(key->data(), key->size());
  return s;
}

std::optional<uint16_t> parse_u16(std::string_view text) {
  // 0xFFFF is passed as parse_decimal's bound, and the narrowing cast below relies on that bound.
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
  // Returns an engaged outer optional holding an empty set: this clears the setting. An unparsable
  // set gives the empty outer optional, which callers refuse.
  if (text.empty()) return std::optional<tunnel::PortSet>();
  auto set = tunnel::parse_port_set(text);
  if (!set) return std::nullopt;
  return std::optional<tunnel::PortSet>(std::move(*set));
}

std::optional<bool> protocol_version_ok(std::string_view text) {
  auto v = parse_u32(text);
  if (!v) return std::nullopt;
  // Both an unparsable value and a number other than 1 or 2 are refused by the caller; "3" parses
  // but yields false.
  return *v == 1 || *v == 2;
}

class Parser {
 public:
  // Holds a reference to the output transaction, so the transaction must outlive the parser.
  explicit Parser(SetTransaction& out) : out_(out) {}

  // Returns a refusal, or nothing when the line was taken.
  std::optional<Refusal> line(std::string_view key, std::string_view value) {
    // Once a section is open, every later line is a peer line, so interface keys placed after the
    // first "public_key" are refused as unknown peer keys.
    if (section_) return peer_line(key, value);
    return interface_line(key, value);
  }

  // The end of the request: a pending section is applied.
  void finish() { close_section(); }

  // One key's step: the parser, the key as written (steps shared by several keys tell them
  // apart by it) and the value. The tables below the class name every key's step.
  using Step = std::optional<Refusal> (Parser::*)(std::string_view key, std::string_view value);
  // Maps one key name to its step; the same name can map to different steps in the two tables.
  struct KeyStep {
    std::string_view key;
    Step step;
  };

 private:
  // StepTables needs access to the private steps to take their addresses in its constexpr arrays.
  friend struct StepTables;

  // Linear search that returns the first entry with a matching key, or nullptr, which the callers
  // turn into an "unknown ... key" refusal.
  static const KeyStep* find_step(std::span<const KeyStep> table, std::string_view key) {
    for (const KeyStep& k : table)
      if (k.key == key) return &k;
    return nullptr;
  }

  template <typename T>
  void emit(T&& operation) {
    // Operations are appended in parse order, and run_set_transaction applies them in that same
    // order.
    out_.operations.emplace_back(std::forward<T>(operation));
  }

  // ---- Interface keys ----

  std::optional<Refusal> interface_line(std::string_view key, std::string_view value);

  // Shared by both tables, so "public_key" opens a section whether or not one is already open.
  std::optional<Refusal> open_section_line(std::string_view, std::string_view value) {
    return open_section(value);
  }

  std::optional<Refusal> private_key(std::string_view, std::string_view value) {
    auto k = parse_key_secret(value);
    if (!k) return refuse("bad private_key");
    op::PrivateKey o;
    // An all-zero key emits the operation with its key left unset instead of storing zeros.
    if (!k->is_zero()) o.key = std::move(*k);
    emit(std::move(o));
    return std::nullopt;
  }

  std::optional<Refusal> listen_port(std::string_view, std::string_view value) {
    auto p = parse_u16(value);
    if (!p) return refuse("bad listen_port");
    emit(op::ListenPort{*p});
    return std::nullopt;
  }

  std::optional<Refusal> fwmark(std::string_view, std::string_view value) {
    auto m = parse_u32(value);
    if (!m) return refuse("bad fwmark");
    emit(op::Fwmark{*m});
    return std::nullopt;
  }

  std::optional<Refusal> replace_peers(std::string_view, std::string_view value) {
    auto b = parse_uapi_bool(value);
    if (!b) return refuse("bad replace_peers");
    // Only "true" emits anything; "false" is accepted and produces no operation.
    if (*b) emit(op::ReplacePeers{});
    return std::nullopt;
  }

  // Both in the interface part and in a section.
  std::optional<Refusal> protocol_version(std::string_view, std::string_view value) {
    auto ok = protocol_version_ok(value);
    if (!ok || !*ok) return refuse("unsupported protocol_version");
    return std::nullopt;
  }

  std::optional<Refusal> roam(std::string_view, std::string_view value) {
    emit(op::Roam{std::string(value)});
    return std::nullopt;
  }

  // "ports" and "advertised_ports".
  std::optional<Refusal> ports(std::string_view key, std::string_view value) {
    // An empty value emits an operation holding an empty set, which clears the setting; the key
    // decides which operation is emitted.
    auto ports = parse_optional_ports(value);
    if (!ports) return refuse(fmt::format("bad {}", key));
    if (key == "ports")
      emit(op::Ports{std::move(*ports)});
    else
      emit(op::AdvertisedPorts{std::move(*ports)});
    return std::nullopt;
  }

  std::optional<Refusal> interface_pq_psk(std::string_view, std::string_view value) {
    auto m = tunnel::parse_pq_mode(value);
    if (!m) return refuse("bad pq_psk");
    emit(op::PqPsk{*m});
    return std::nullopt;
  }

  std::optional<Refusal> padding(std::string_view, std::string_view value) {
    // An empty value emits Padding with no range, which clears it; otherwise the range's max must
    // not exceed kPaddingMaxSize.
    if (value.empty()) {
      emit(op::Padding{});
      return std::nullopt;
    }
    auto r = parse_padding_range(value);
    if (!r || r->max > kPaddingMaxSize) return refuse("bad padding");
    emit(op::Padding{*r});
    return std::nullopt;
  }

  std::optional<Refusal> mtu_ladder(std::string_view, std::string_view value) {
    auto v = parse_u16(value);
    if (!v || *v < kMtuLadderMin) return refuse("bad mtu_ladder");
    emit(op::MtuLadder{*v});
    return std::nullopt;
  }

  std::optional<Refusal> obfuscation(std::string_view, std::string_view value) {
    if (value.empty()) {
      emit(op::Obfuscation{});
      return std::nullopt;
    }
    auto m = parse_obfuscation_mode(value);
    if (!m) return refuse("bad obfuscation");
    emit(op::Obfuscation{*m});
    return std::nullopt;
  }

  std::optional<Refusal> dial_memory(std::string_view, std::string_view value) {
    emit(op::DialMemory{std::string(value)});
    return std::nullopt;
  }

  std::optional<Refusal> liveness_probe(std::string_view, std::string_view value) {
    auto p = parse_liveness_probe(value);
    if (!p) return refuse("bad liveness_probe");
    emit(*p);
    return std::nullopt;
  }

  // "rotation_ready", "rotation_ladder" and "mesh_default_route".
  std::optional<Refusal> interface_switch(std::string_view key, std::string_view value) {
    // Any key other than the first two falls to MeshDefaultRoute, which relies on the table
    // routing only these three keys here.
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

  std::optional<Refusal> mesh_private_key(std::string_view, std::string_view value) {
    op::MeshPrivateKey o;
    // An empty value and an all-zero key both emit the operation with its key unset.
    if (!value.empty()) {
      auto k = parse_key_secret(value);
      if (!k) return refuse("bad mesh_private_key");
      if (!k->is_zero()) o.key = std::move(*k);
    }
    emit(std::move(o));
    return std::nullopt;
  }

  std::optional<Refusal> mesh_listen_port(std::string_view, std::string_view value) {
    auto p = parse_u16(value);
    if (!p) return refuse("bad mesh_listen_port");
    emit(op::MeshListenPort{*p});
    return std::nullopt;
  }

  std::optional<Refusal> interface_rotation_interval(std::string_view, std::string_view value) {
    // parse_rotation_interval turns "off" and empty into 0 and clamps other values, so this emits
    // seconds, never the raw text.
    auto iv = parse_rotation_interval(value);
    if (!iv) return refuse("bad port_rotation_interval");
    emit(op::PortRotationInterval{*iv});
    return std::nullopt;
  }

  // ---- Sections ----

  std::optional<Refusal> open_section(std::string_view value) {
    // The section before is complete whatever this key turns out to be.
    close_section();
    // The previous section is already emitted at this point, so a bad key here still leaves that
    // section in the operations.
    auto key = tunnel::parse_uapi_key(value);
    if (!key) return refuse("bad public_key");
    section_.emplace();
    section_->public_key = *key;
    // peer_line moves this flag into first_of_section_ on the next line, which lets identity check
    // that it directly follows "public_key".
    first_line_of_section_ = true;
    return std::nullopt;
  }

  void close_section() {
    // No-op when no section is pending, so finish is harmless after an interface-only request.
    if (!section_) return;
    emit(std::move(*section_));
    section_.reset();
  }

  // ---- Peer keys ----

  std::optional<Refusal> peer_line(std::string_view key, std::string_view value);

  std::optional<Refusal> identity(std::string_view, std::string_view value) {
    // Only the line right after "public_key" may carry identity; an empty value or "session" means
    // the session identity.
    if (!first_of_section_) return refuse("identity must open its section");
    if (value.empty() || value == "session")
      section_->mesh = false;
    else if (value == "mesh")
      section_->mesh = true;
    else
      return refuse("bad identity");
    return std::nullopt;
  }

  std::optional<Refusal> remove(std::string_view, std::string_view value) {
    auto b = parse_uapi_bool(value);
    if (!b) return refuse("bad remove");
    // "false" is stored too, so a later remove line in the same section overrides an earlier one.
    section_->remove = *b;
    return std::nullopt;
  }

  // "endpoint" and "relay_endpoint".
  std::optional<Refusal> endpoint(std::string_view key, std::string_view value) {
    // An empty value records a change to no address, that is, a clear; a non-empty value must
    // parse as an endpoint.
    Change<SocketAddr> change{std::optional<SocketAddr>()};
    if (!value.empty()) {
      auto a = parse_uapi_endpoint(value);
      if (!a) return refuse(fmt::format("bad {}", key));
      change = std::optional<SocketAddr>(*a);
    }
    (key == "endpoint" ? section_->endpoint : section_->relay_endpoint) = change;
    return std::nullopt;
  }

  std::optional<Refusal> preshared_key(std::string_view, std::string_view value) {
    // The field is first set to a clear, so an empty value and the all-zero key both remove the
    // preshared key.
    section_->preshared_key = std::optional<KeySecret>();
    if (!value.empty()) {
      auto k = parse_key_secret(value);
      if (!k) return refuse("bad preshared_key");
      // The standard protocol's way to take a preshared key away is the all-zero key.
      if (!k->is_zero()) section_->preshared_key = std::optional<KeySecret>(std::move(*k));
    }
    return std::nullopt;
  }

  std::optional<Refusal> persistent_keepalive(std::string_view, std::string_view value) {
    auto v = parse_u16(value);
    if (!v) return refuse("bad persistent_keepalive_interval");
    // 0 is stored as given; merge_peer_section turns it into an absent interval.
    section_->persistent_keepalive = *v;
    return std::nullopt;
  }

  std::optional<Refusal> peer_rotation_interval(std::string_view, std::string_view value) {
    PeerSection& s = *section_;
    // Every accepted value sets the field: empty or any interval other than "off" gives false, and
    // "off" gives true. Non-off intervals are only logged, because the per-peer setting here is
    // just on or off.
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
      ZQ_LOG(Debug, kNoiseLog,
             fmt::format("peer({}) - UAPI: per-peer port_rotation_interval other than off "
                         "ignored",
                         tunnel::key_short(s.public_key)));
    }
    return std::nullopt;
  }

  std::optional<Refusal> candidate_ports(std::string_view, std::string_view value) {
    auto ports = parse_optional_ports(value);
    if (!ports) return refuse("bad candidate_ports");
    // The outer optional is engaged, so an empty value stores a clearing change rather than
    // leaving the field untouched.
    section_->candidate_ports = std::move(*ports);
    return std::nullopt;
  }

  std::optional<Refusal> peer_pq_psk(std::string_view, std::string_view value) {
    auto m = tunnel::parse_pq_mode(value);
    if (!m) return refuse("bad pq_psk");
    section_->pq_mode = *m;
    return std::nullopt;
  }

  std::optional<Refusal> obfuscation_trailer(std::string_view, std::string_view value) {
    // An empty value counts as v1, whereas header_mask below accepts only "on" or "off".
    if (value.empty() || value == "v1")
      section_->trailer_v2 = false;
    else if (value == "v2")
      section_->trailer_v2 = true;
    else
      return refuse("bad obfuscation_trailer");
    return std::nullopt;
  }

  std::optional<Refusal> header_mask(std::string_view, std::string_view value) {
    if (value == "on")
      section_->header_mask = true;
    else if (value == "off")
      section_->header_mask = false;
    else
      return refuse("bad header_mask");
    return std::nullopt;
  }

  std::optional<Refusal> exit_serve(std::string_view, std::string_view value) {
    auto b = parse_uapi_bool(value);
    if (!b) return refuse("bad exit_serve");
    section_->exit_serve = *b;
    return std::nullopt;
  }

  std::optional<Refusal> allowed_ip(std::string_view, std::string_view value) {
    auto p = parse_allowed_ip(value);
    if (!p) return refuse("bad allowed_ip");
    // Duplicates are kept here; merge_allowed_ips drops them when comparing masked prefixes.
    section_->allowed_ips.push_back(*p);
    return std::nullopt;
  }

  std::optional<Refusal> replace_allowed_ips(std::string_view, std::string_view value) {
    auto b = parse_uapi_bool(value);
    if (!b) return refuse("bad replace_allowed_ips");
    // "false" does nothing, so it cannot undo an earlier "true" in the same section.
    if (*b) {
      // As in the standard protocol: the list is emptied here, prefixes named after this line
      // make up the new one.
      section_->replace_allowed_ips = true;
      section_->allowed_ips.clear();
    }
    return std::nullopt;
  }

  SetTransaction& out_;
  // The section being gathered, and nothing while the interface part is still being read.
  std::optional<PeerSection> section_;
  bool first_line_of_section_ = false;
  bool first_of_section_ = false;  // the line being parsed opened its section
};

// Every key of the interface part and of a peer section, with its step.
struct StepTables {
  // The array sizes must equal the entry counts; pq_psk and port_rotation_interval appear in both
  // tables with different steps.
  static constexpr std::array<Parser::KeyStep, 21> kInterface{{
      {"public_key", &Parser::open_section_line},
      {"private_key", &Parser::private_key},
      {"listen_port", &Parser::listen_port},
      {"fwmark", &Parser::fwmark},
      {"replace_peers", &Parser::replace_peers},
      {"protocol_version", &Parser::protocol_version},
      {"roam", &Parser::roam},
      {"ports", &Parser::ports},
      {"advertised_ports", &Parser::ports},
      {"pq_psk", &Parser::interface_pq_psk},
      {"padding", &Parser::padding},
      {"mtu_ladder", &Parser::mtu_ladder},
      {"obfuscation", &Parser::obfuscation},
      {"dial_memory", &Parser::dial_memory},
      {"liveness_probe", &Parser::liveness_probe},
      {"rotation_ready", &Parser::interface_switch},
      {"rotation_ladder", &Parser::interface_switch},
      {"mesh_default_route", &Parser::interface_switch},
      {"mesh_private_key", &Parser::mesh_private_key},
      {"mesh_listen_port", &Parser::mesh_listen_port},
      {"port_rotation_interval", &Parser::interface_rotation_interval},
  }};
  static constexpr std::array<Parser::KeyStep, 16> kPeer{{
      {"public_key", &Parser::open_section_line},
      {"identity", &Parser::identity},
      {"remove", &Parser::remove},
      {"endpoint", &Parser::endpoint},
      {"relay_endpoint", &Parser::endpoint},
      {"preshared_key", &Parser::preshared_key},
      {"persistent_keepalive_interval", &Parser::persistent_keepalive},
      {"port_rotation_interval", &Parser::peer_rotation_interval},
      {"candidate_ports", &Parser::candidate_ports},
      {"pq_psk", &Parser::peer_pq_psk},
      {"obfuscation_trailer", &Parser::obfuscation_trailer},
      {"header_mask", &Parser::header_mask},
      {"exit_serve", &Parser::exit_serve},
      {"allowed_ip", &Parser::allowed_ip},
      {"replace_allowed_ips", &Parser::replace_allowed_ips},
      {"protocol_version", &Parser::protocol_version},
  }};
};

std::optional<Refusal> Parser::interface_line(std::string_view key, std::string_view value) {
  const KeyStep* k = find_step(StepTables::kInterface, key);
  if (k == nullptr) return refuse("unknown interface key");
  return (this->*(k->step))(key, value);
}

std::optional<Refusal> Parser::peer_line(std::string_view key, std::string_view value) {
  // The flag moves before the key is looked up, so any peer line uses up the first position of its
  // section.
  first_of_section_ = first_line_of_section_;
  first_line_of_section_ = false;
  const KeyStep* k = find_step(StepTables::kPeer, key);
  if (k == nullptr) return refuse("unknown peer key");
  return (this->*(k->step))(key, value);
}

}  // namespace

// Only the exact lowercase words are accepted; "1" or "True" are refused.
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
  // Empty and "off" both give 0; "auto" gives 900. Others are clamped, so 30 s becomes 120 and
  // 100000 s becomes 86400.
  if (text.empty()) return 0u;
  auto iv = parse_interval(text);
  if (!iv) return std::nullopt;
  if (iv->is_off()) return 0u;
  if (iv->is_auto()) return kRotationAutoSeconds;
  const uint64_t s = std::clamp<uint64_t>(iv->seconds(), kRotationMinSeconds, kRotationMaxSeconds);
  return static_cast<uint32_t>(s);
}

uint32_t run_set_transaction(const SetTransaction& transaction, SetTarget& target) {
  // Stops at the first non-zero code from the target, and later operations are not applied.
  // Operations parsed before a refused line are still applied, and the refusal code is returned
  // afterwards.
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
  // Mixes the same fields that operator== compares, so equal prefixes hash the same.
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

std::vector<IpPrefix> merge_allowed_ips(const PeerSection& s, std::vector<IpPrefix> current) {
  // With replace, the current list is discarded; with replace and no new prefixes, the result is
  // empty.
  std::vector<IpPrefix> out = s.replace_allowed_ips ? std::vector<IpPrefix>{} : std::move(current);
  if (s.allowed_ips.empty()) return out;
  // The device stores prefixes masked; compare them that way so 10.1.2.3/8 and 10.0.0.0/8
  // count once. A set keeps this linear: country lists and split-tunnel tables bring tens of
  // thousands of prefixes in one request.
  std::unordered_set<MaskedPrefix, MaskedPrefixHash> known;
  known.reserve(out.size() + s.allowed_ips.size());
  for (const auto& p : out) known.insert(MaskedPrefix::of(p));
  out.reserve(out.size() + s.allowed_ips.size());
  for (const auto& prefix : s.allowed_ips) {
    if (known.insert(MaskedPrefix::of(prefix)).second) out.push_back(prefix);
  }
  return out;
}

PeerUpdate merge_peer_section(const PeerSection& s, const std::optional<PeerUpdate>& current) {
  std::vector<IpPrefix> merged =
      merge_allowed_ips(s, current ? current->allowed_ips : std::vector<IpPrefix>{});
  return merge_peer_section(s, current, std::move(merged));
}

PeerUpdate merge_peer_section(const PeerSection& s, const std::optional<PeerUpdate>& current,
                              std::vector<IpPrefix> merged_allowed_ips) {
  // Key, remove and mesh are always overwritten; every other field changes only when the section
  // set it.
  PeerUpdate u = current ? *current : PeerUpdate{};
  u.public_key = s.public_key;
  u.remove = s.remove;
  u.mesh = s.mesh;
  if (s.endpoint) u.endpoint = *s.endpoint;
  if (s.relay_endpoint) u.relay_endpoint = *s.relay_endpoint;
  u.allowed_ips = std::move(merged_allowed_ips);
  // The result never holds a 0 interval. With current 25 and section 0, the interval is reset, and
  // a 0 already held is cleared even when the section is silent.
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
    // The split is at the first '=', so a value may itself contain '='.
    const size_t eq = line.find('=');
    std::optional<Refusal> refusal;
    if (eq == std::string_view::npos)
      refusal = Refusal{kErrnoProtocol, "line without '='"};
    else
      refusal = parser.line(line.substr(0, eq), line.substr(eq + 1));
    if (refusal) {
      out.refusal = refusal->err;
      // A 0-based index into lines.
      out.refused_line = i;
      out.reason = std::move(refusal->reason);
      return out;  // the pending section, if any, is dropped with the refused line
    }
  }
  // Reached only without a refusal, so the last section is emitted only for a fully accepted
  // request.
  parser.finish();
  return out;
}

}  // namespace zq::uapi
