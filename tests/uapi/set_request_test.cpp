/*
 * Tests for the set-request path: text lines go through parse_set_lines into a SetTransaction,
 * run_set_transaction hands its operations to a SetTarget, and merge_peer_section folds one parsed
 * peer section into a peer's current state. Most tests are tables of cases. Each case gives the
 * input lines, the refusal code it expects (0 when every line is taken) and an optional check of
 * the parsed operations. The same transaction fields are checked throughout: operations (a variant
 * list), refusal, reason and refused_line. The last two tests pass a hand-built target or peer to
 * show how applying stops on the first failure and how merging keeps, adds and replaces fields.
 */
#include "uapi/set_request.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tunnel/key_text.h"

namespace zq::uapi {
namespace {

// Keys as the UAPI carries them.
const std::string kHex1(64, 'a');
// A nonzero 64-digit hex key, different from kHex1, used wherever a second distinct key is needed.
const std::string kHex2 = std::string(62, '0') + "11";
const std::string kZero(64, '0');
// 32 bytes of 0x01 in base64, padded and unpadded.
const std::string kB64 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
// The same key as kB64 with the trailing '=' dropped; the cases expect both forms to parse.
const std::string kB64Unpadded = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE";

// Dereferences the parse result without checking it, so callers must pass only key texts that are
// known to parse.
crypto::Key key_of(const std::string& text) { return *tunnel::parse_uapi_key(text); }

// Returns the single operation of kind T. If there is not exactly one, or it is another kind, the
// test fails but still gets a reference, so a check lambda can keep reading fields instead of
// crashing.
template <typename T>
const T& only(const SetTransaction& t) {
  // This check records its own failure on a wrong count, separate from the failure recorded below.
  EXPECT_EQ(t.operations.size(), 1u);
  // One default-constructed T per instantiated kind, shared by every call; a failed lookup reads
  // its default fields.
  static const T empty{};
  if (t.operations.size() != 1 || !std::holds_alternative<T>(t.operations[0])) {
    ADD_FAILURE() << "expected one operation of the asked kind";
    return empty;
  }
  return std::get<T>(t.operations[0]);
}

// Like key_of, these helpers take only texts that are known to parse.
SocketAddr endpoint_of(const std::string& text) { return *SocketAddr::parse(text); }
IpPrefix allowed_ip_of(const std::string& text) { return *parse_allowed_ip(text); }

// One table row: the input lines, the refusal code expected from parsing them, and an optional
// check of the result.
struct Case {
  std::string name;
  std::vector<std::string> lines;
  // Nonzero means parsing stopped at some line with this code; the tables use 22 and 71.
  uint32_t refusal;  // 0: every line taken
  // Left empty when only the refusal code matters; run_cases skips an empty check.
  std::function<void(const SetTransaction&)> check = {};
};

// Parses each case and compares the refusal code. A success must also leave reason empty. A
// refusal must keep no more operations than there are lines before the refused one.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Labels every failure inside this iteration with the case name, since all cases share one
    // test body.
    SCOPED_TRACE(c.name);
    const SetTransaction t = parse_set_lines(c.lines);
    EXPECT_EQ(t.refusal, c.refusal);
    if (c.refusal == 0) {
      EXPECT_TRUE(t.reason.empty());
    }
    if (c.check) c.check(t);
    // A refused line keeps nothing of itself: no refused request has more operations than
    // lines before the refusal.
    if (c.refusal != 0) {
      // refused_line counts from zero. For {"fwmark=1", "listen_port=x"} it is 1, and at most one
      // operation (the fwmark) may survive.
      EXPECT_LE(t.operations.size(), t.refused_line);
    }
  }
}

// Shared check for cases that must produce no operation at all, whether refused or taken without
// effect.
auto none = [](const SetTransaction& t) { EXPECT_TRUE(t.operations.empty()); };

// Each interface key alone on one line, taken or refused.
TEST(SetRequest, InterfaceKeys) {
  // The rules these rows pin down: numbers take an optional leading '+' but no sign '-', no blank
  // and no hex. Ports run 0 to 65535 and fwmark to 4294967295. Booleans are exactly "true" or
  // "false", and replace_peers=false and protocol_version 1 or 2 add no operation. An empty value
  // clears optional settings. port_rotation_interval clamps to 120..86400 seconds, with auto as
  // 900 and empty or off as 0. A line without '=' gets 71, while any other bad line gets 22.
  const std::vector<Case> cases = {
      {"listen_port",
       {"listen_port=51820"},
       0,
       [](auto& t) { EXPECT_EQ(only<op::ListenPort>(t).port, 51820); }},
      {"listen_port with plus",
       {"listen_port=+51820"},
       0,
       [](auto& t) { EXPECT_EQ(only<op::ListenPort>(t).port, 51820); }},
      {"listen_port zero",
       {"listen_port=0"},
       0,
       [](auto& t) { EXPECT_EQ(only<op::ListenPort>(t).port, 0); }},
      {"listen_port too big", {"listen_port=65536"}, 22, none},
      {"listen_port words", {"listen_port=abc"}, 22, none},
      {"listen_port empty", {"listen_port="}, 22, none},
      {"listen_port lone plus", {"listen_port=+"}, 22, none},
      {"listen_port negative", {"listen_port=-1"}, 22, none},
      {"listen_port blank", {"listen_port= 1"}, 22, none},
      {"fwmark zero", {"fwmark=0"}, 0, [](auto& t) { EXPECT_EQ(only<op::Fwmark>(t).mark, 0u); }},
      {"fwmark max",
       {"fwmark=4294967295"},
       0,
       [](auto& t) { EXPECT_EQ(only<op::Fwmark>(t).mark, 4294967295u); }},
      {"fwmark overflow", {"fwmark=4294967296"}, 22, none},
      {"fwmark hex", {"fwmark=0x10"}, 22, none},
      {"private_key hex",
       {"private_key=" + kHex1},
       0,
       [](auto& t) {
         // The key field is optional, since an all-zero key yields no key.
         const auto& k = only<op::PrivateKey>(t).key;
         // ASSERT leaves the lambda here when there is no key, before it is dereferenced below.
         ASSERT_TRUE(k);
         EXPECT_EQ(k->array(), key_of(kHex1));
       }},
      {"private_key base64",
       {"private_key=" + kB64},
       0,
       [](auto& t) { EXPECT_TRUE(only<op::PrivateKey>(t).key); }},
      {"private_key base64 unpadded",
       {"private_key=" + kB64Unpadded},
       0,
       [](auto& t) { EXPECT_TRUE(only<op::PrivateKey>(t).key); }},
      {"private_key zero removes",
       {"private_key=" + kZero},
       0,
       [](auto& t) { EXPECT_FALSE(only<op::PrivateKey>(t).key); }},
      {"private_key short", {"private_key=" + kHex1.substr(1)}, 22, none},
      {"private_key bad digit", {"private_key=" + std::string(63, 'a') + "g"}, 22, none},
      {"private_key empty", {"private_key="}, 22, none},
      {"replace_peers true", {"replace_peers=true"}, 0, [](auto& t) { only<op::ReplacePeers>(t); }},
      {"replace_peers false", {"replace_peers=false"}, 0, none},
      {"replace_peers capitals", {"replace_peers=TRUE"}, 22, none},
      {"protocol_version 1", {"protocol_version=1"}, 0, none},
      {"protocol_version 2", {"protocol_version=2"}, 0, none},
      {"protocol_version 3", {"protocol_version=3"}, 22, none},
      {"protocol_version 0", {"protocol_version=0"}, 22, none},
      {"roam empty", {"roam="}, 0, [](auto& t) { EXPECT_EQ(only<op::Roam>(t).iface, ""); }},
      {"roam name", {"roam=eth0"}, 0, [](auto& t) { EXPECT_EQ(only<op::Roam>(t).iface, "eth0"); }},
      {"ports",
       {"ports=51820, 51830-51831"},
       0,
       [](auto& t) {
         // An empty ports value leaves this optional unset, so it is asserted before use.
         const auto& p = only<op::Ports>(t).ports;
         ASSERT_TRUE(p);
         // For this input the rendered form matches the text given, including the ", " separator.
         EXPECT_EQ(p->to_string(), "51820, 51830-51831");
       }},
      {"ports empty clears",
       {"ports="},
       0,
       [](auto& t) { EXPECT_FALSE(only<op::Ports>(t).ports); }},
      {"ports zero", {"ports=0"}, 22, none},
      {"ports reversed", {"ports=5-3"}, 22, none},
      {"advertised_ports",
       {"advertised_ports=443"},
       0,
       [](auto& t) { EXPECT_EQ(only<op::AdvertisedPorts>(t).ports->to_string(), "443"); }},
      {"advertised_ports empty",
       {"advertised_ports="},
       0,
       [](auto& t) { EXPECT_FALSE(only<op::AdvertisedPorts>(t).ports); }},
      {"advertised_ports overlap", {"advertised_ports=1-10,5"}, 22, none},
      {"pq_psk",
       {"pq_psk=require"},
       0,
       [](auto& t) { EXPECT_EQ(only<op::PqPsk>(t).mode, tunnel::PqMode::Require); }},
      {"pq_psk bad", {"pq_psk=maybe"}, 22, none},
      {"padding top",
       {"padding=16-9068"},
       0,
       [](auto& t) { EXPECT_EQ(only<op::Padding>(t).range->max, 9068); }},
      {"padding one size",
       {"padding=32"},
       0,
       [](auto& t) { EXPECT_EQ(only<op::Padding>(t).range->to_string(), "32"); }},
      {"padding past top", {"padding=16-9069"}, 22, none},
      {"padding empty clears",
       {"padding="},
       0,
       [](auto& t) { EXPECT_FALSE(only<op::Padding>(t).range); }},
      {"padding words", {"padding=lots"}, 22, none},
      {"mtu_ladder floor",
       {"mtu_ladder=1280"},
       0,
       [](auto& t) { EXPECT_EQ(only<op::MtuLadder>(t).top, 1280); }},
      {"mtu_ladder 9000",
       {"mtu_ladder=9000"},
       0,
       [](auto& t) { EXPECT_EQ(only<op::MtuLadder>(t).top, 9000); }},
      {"mtu_ladder below floor", {"mtu_ladder=1279"}, 22, none},
      {"mtu_ladder too big", {"mtu_ladder=65536"}, 22, none},
      {"obfuscation auto",
       {"obfuscation=auto"},
       0,
       [](auto& t) { EXPECT_EQ(*only<op::Obfuscation>(t).mode, ObfuscationMode::Auto); }},
      {"obfuscation on",
       {"obfuscation=on"},
       0,
       [](auto& t) { EXPECT_EQ(*only<op::Obfuscation>(t).mode, ObfuscationMode::Required); }},
      {"obfuscation empty clears",
       {"obfuscation="},
       0,
       [](auto& t) { EXPECT_FALSE(only<op::Obfuscation>(t).mode); }},
      {"obfuscation bad", {"obfuscation=sometimes"}, 22, none},
      {"dial_memory any text",
       {"dial_memory=v2;good:1@2;bad:;ho:;mtu:=x"},
       0,
       [](auto& t) { EXPECT_EQ(only<op::DialMemory>(t).text, "v2;good:1@2;bad:;ho:;mtu:=x"); }},
      {"dial_memory garbage",
       {"dial_memory=???"},
       0,
       [](auto& t) { EXPECT_EQ(only<op::DialMemory>(t).text, "???"); }},
      {"liveness_probe",
       {"liveness_probe=10.0.0.1,100.64.0.53,53"},
       0,
       [](auto& t) {
         // liveness_probe takes exactly three comma-separated parts: IPv4 source, IPv4
         // destination, port. Two or four parts, a port over 65535 or IPv6 addresses are refused.
         const auto& p = only<op::LivenessProbe>(t);
         EXPECT_EQ(p.source.to_string(), "10.0.0.1");
         EXPECT_EQ(p.destination.to_string(), "100.64.0.53");
         EXPECT_EQ(p.port, 53);
       }},
      {"liveness_probe two parts", {"liveness_probe=10.0.0.1,10.0.0.2"}, 22, none},
      {"liveness_probe four parts", {"liveness_probe=10.0.0.1,10.0.0.2,53,1"}, 22, none},
      {"liveness_probe port too big", {"liveness_probe=10.0.0.1,10.0.0.2,65536"}, 22, none},
      {"liveness_probe ipv6", {"liveness_probe=::1,::2,53"}, 22, none},
      {"rotation_ready",
       {"rotation_ready=true"},
       0,
       [](auto& t) { EXPECT_TRUE(only<op::RotationReady>(t).on); }},
      {"rotation_ready yes", {"rotation_ready=yes"}, 22, none},
      {"rotation_ladder",
       {"rotation_ladder=false"},
       0,
       [](auto& t) { EXPECT_FALSE(only<op::RotationLadder>(t).on); }},
      {"rotation_ladder one", {"rotation_ladder=1"}, 22, none},
      {"mesh_default_route",
       {"mesh_default_route=true"},
       0,
       [](auto& t) { EXPECT_TRUE(only<op::MeshDefaultRoute>(t).on); }},
      {"mesh_default_route capital", {"mesh_default_route=True"}, 22, none},
      {"mesh_private_key",
       {"mesh_private_key=" + kHex2},
       0,
       [](auto& t) { EXPECT_TRUE(only<op::MeshPrivateKey>(t).key); }},
      {"mesh_private_key empty forgets",
       {"mesh_private_key="},
       0,
       [](auto& t) { EXPECT_FALSE(only<op::MeshPrivateKey>(t).key); }},
      {"mesh_private_key zero forgets",
       {"mesh_private_key=" + kZero},
       0,
       [](auto& t) { EXPECT_FALSE(only<op::MeshPrivateKey>(t).key); }},
      {"mesh_private_key bad", {"mesh_private_key=abc"}, 22, none},
      {"mesh_listen_port",
       {"mesh_listen_port=51821"},
       0,
       [](auto& t) { EXPECT_EQ(only<op::MeshListenPort>(t).port, 51821); }},
      {"mesh_listen_port bad", {"mesh_listen_port=x"}, 22, none},
      {"rotation 30 s clamps up",
       {"port_rotation_interval=30"},
       0,
       [](auto& t) { EXPECT_EQ(only<op::PortRotationInterval>(t).seconds, 120u); }},
      {"rotation 48 h clamps down",
       {"port_rotation_interval=48h"},
       0,
       [](auto& t) { EXPECT_EQ(only<op::PortRotationInterval>(t).seconds, 86400u); }},
      {"rotation a day and a fraction",
       {"port_rotation_interval=86400001ms"},
       0,
       [](auto& t) { EXPECT_EQ(only<op::PortRotationInterval>(t).seconds, 86400u); }},
      {"rotation auto",
       {"port_rotation_interval=auto"},
       0,
       [](auto& t) { EXPECT_EQ(only<op::PortRotationInterval>(t).seconds, 900u); }},
      {"rotation 10 m",
       {"port_rotation_interval=10m"},
       0,
       [](auto& t) { EXPECT_EQ(only<op::PortRotationInterval>(t).seconds, 600u); }},
      {"rotation empty is off",
       {"port_rotation_interval="},
       0,
       [](auto& t) { EXPECT_EQ(only<op::PortRotationInterval>(t).seconds, 0u); }},
      {"rotation off",
       {"port_rotation_interval=off"},
       0,
       [](auto& t) { EXPECT_EQ(only<op::PortRotationInterval>(t).seconds, 0u); }},
      {"rotation bad", {"port_rotation_interval=soon"}, 22, none},
      {"unknown key", {"listen_prot=1"}, 22, none},
      {"empty key", {"=5"}, 22, none},
      {"key only", {"listen_port"}, 71, none},
      {"keys are case-sensitive", {"LISTEN_PORT=1"}, 22, none},
  };
  // Every row runs even after an earlier one fails, since run_cases only uses EXPECT checks.
  run_cases(cases);
}

// Parsing stops at the first refused line: lines after it are never read, and operations from
// lines before it stay in the transaction.
TEST(SetRequest, RefusedLineEndsTheRequest) {
  const std::vector<Case> cases = {
      {"bad listen_port hides the fwmark after it", {"listen_port=x", "fwmark=1"}, 22, none},
      {"lines before stay",
       {"fwmark=1", "listen_port=x", "fwmark=2"},
       22,
       [](auto& t) {
         EXPECT_EQ(only<op::Fwmark>(t).mark, 1u);
         // The bad listen_port is the second line, so its zero-based index is 1.
         EXPECT_EQ(t.refused_line, 1u);
       }},
      {"no '=' is a protocol error",
       {"fwmark=1", "bogus", "fwmark=2"},
       71,
       [](auto& t) {
         // A line with no '=' at all is refused with 71 rather than 22, yet the earlier fwmark is
         // kept just the same.
         EXPECT_EQ(only<op::Fwmark>(t).mark, 1u);
         EXPECT_EQ(t.refused_line, 1u);
       }},
      {"value keeps further '='",
       {"roam=a=b"},
       0,
       [](auto& t) { EXPECT_EQ(only<op::Roam>(t).iface, "a=b"); }},
      {"empty request", {}, 0, none},
  };
  run_cases(cases);
}

// Like only<T>, but picks the operation at index i and does not check the total count. A miss
// records a failure and returns a shared default section.
const PeerSection& section(const SetTransaction& t, size_t i) {
  static const PeerSection empty{};
  if (i >= t.operations.size() || !std::holds_alternative<PeerSection>(t.operations[i])) {
    ADD_FAILURE() << "no peer section at " << i;
    return empty;
  }
  return std::get<PeerSection>(t.operations[i]);
}

// Per-peer keys, which are only taken after a public_key line has opened a section.
TEST(SetRequest, PeerKeys) {
  const std::string pk = "public_key=" + kHex1;
  // Rules shown by these rows: every field starts unset, and a value set in one section never
  // carries into the next. identity is taken only as the first line after public_key. An interface
  // key inside a section is refused. Within a section, port_rotation_interval stores only whether
  // it is "off": auto, a duration or empty store false, and a bare 0 is refused.
  const std::vector<Case> cases = {
      {"public_key alone",
       {pk},
       0,
       [](auto& t) {
         // A bare public_key line still yields one section, holding the key and nothing else.
         ASSERT_EQ(t.operations.size(), 1u);
         const auto& s = section(t, 0);
         EXPECT_EQ(s.public_key, key_of(kHex1));
         EXPECT_FALSE(s.remove);
         EXPECT_FALSE(s.mesh);
         EXPECT_FALSE(s.endpoint);
         EXPECT_FALSE(s.relay_endpoint);
         EXPECT_FALSE(s.preshared_key);
         EXPECT_FALSE(s.persistent_keepalive);
         EXPECT_FALSE(s.rotation_off);
         EXPECT_FALSE(s.candidate_ports);
         EXPECT_FALSE(s.pq_mode);
         EXPECT_FALSE(s.trailer_v2);
         EXPECT_FALSE(s.header_mask);
         EXPECT_FALSE(s.exit_serve);
         EXPECT_FALSE(s.replace_allowed_ips);
         EXPECT_TRUE(s.allowed_ips.empty());
       }},
      {"public_key base64",
       {"public_key=" + kB64},
       0,
       [](auto& t) { EXPECT_EQ(section(t, 0).public_key, key_of(kB64)); }},
      {"public_key empty", {"public_key="}, 22, none},
      {"public_key bad after a section still applies it",
       {pk, "public_key=xyz"},
       22,
       [](auto& t) {
         // The refused second public_key opens no section, and the first section, already
         // complete, is kept.
         ASSERT_EQ(t.operations.size(), 1u);
         EXPECT_EQ(section(t, 0).public_key, key_of(kHex1));
       }},
      {"interface lines before the peers",
       {"listen_port=1", pk},
       0,
       [](auto& t) {
         // Interface operations come first in the list, and the section follows as its own
         // operation.
         ASSERT_EQ(t.operations.size(), 2u);
         EXPECT_TRUE(std::holds_alternative<op::ListenPort>(t.operations[0]));
         // Called only for its own failure check that index 1 holds a section.
         section(t, 1);
       }},
      {"interface key inside a section", {pk, "listen_port=1"}, 22, none},
      {"remove", {pk, "remove=true"}, 0, [](auto& t) { EXPECT_TRUE(section(t, 0).remove); }},
      {"remove does not carry over",
       {pk, "remove=true", "public_key=" + kHex2},
       0,
       [](auto& t) {
         // remove=true marks only the section it appears in.
         EXPECT_TRUE(section(t, 0).remove);
         EXPECT_FALSE(section(t, 1).remove);
       }},
      {"remove bad", {pk, "remove=1"}, 22, none},
      {"identity mesh first",
       {pk, "identity=mesh"},
       0,
       [](auto& t) { EXPECT_TRUE(section(t, 0).mesh); }},
      {"identity session",
       {pk, "identity=session"},
       0,
       [](auto& t) { EXPECT_FALSE(section(t, 0).mesh); }},
      {"identity empty", {pk, "identity="}, 0, [](auto& t) { EXPECT_FALSE(section(t, 0).mesh); }},
      {"identity second line", {pk, "endpoint=192.0.2.1:51820", "identity=mesh"}, 22, none},
      {"identity in a later section",
       {pk, "public_key=" + kHex2, "identity=mesh"},
       0,
       [](auto& t) {
         EXPECT_FALSE(section(t, 0).mesh);
         EXPECT_TRUE(section(t, 1).mesh);
       }},
      {"identity bad", {pk, "identity=both"}, 22, none},
      {"endpoint v4",
       {pk, "endpoint=192.0.2.1:51820"},
       0,
       [](auto& t) { EXPECT_EQ(**section(t, 0).endpoint, endpoint_of("192.0.2.1:51820")); }},
      {"endpoint v6",
       {pk, "endpoint=[2001:db8::1]:51820"},
       0,
       [](auto& t) { EXPECT_EQ(**section(t, 0).endpoint, endpoint_of("[2001:db8::1]:51820")); }},
      {"endpoint empty clears",
       {pk, "endpoint="},
       0,
       [](auto& t) {
         // endpoint is a nested optional. The outer one is set because the line was present; the
         // empty inner one means clear the endpoint.
         ASSERT_TRUE(section(t, 0).endpoint);
         // Reads the same nested optional as above: present but cleared.
         EXPECT_FALSE(*section(t, 0).endpoint);
       }},
      {"endpoint without port", {pk, "endpoint=192.0.2.1"}, 22, none},
      {"endpoint v6 without brackets", {pk, "endpoint=2001:db8::1:51820"}, 22, none},
      {"endpoint host name", {pk, "endpoint=vpn.example:51820"}, 22, none},
      {"endpoint only in the first section",
       {pk, "endpoint=192.0.2.1:1", "public_key=" + kHex2},
       0,
       [](auto& t) {
         // The endpoint line follows the first public_key, so only the first section holds it.
         EXPECT_TRUE(section(t, 0).endpoint);
         EXPECT_FALSE(section(t, 1).endpoint);
       }},
      {"relay_endpoint",
       {pk, "relay_endpoint=127.0.0.1:4000"},
       0,
       [](auto& t) { EXPECT_EQ(**section(t, 0).relay_endpoint, endpoint_of("127.0.0.1:4000")); }},
      {"relay_endpoint bad", {pk, "relay_endpoint=127.0.0.1:70000"}, 22, none},
      {"preshared_key",
       {pk, "preshared_key=" + kHex2},
       0,
       [](auto& t) { EXPECT_EQ((*section(t, 0).preshared_key)->array(), key_of(kHex2)); }},
      {"preshared_key zero unsets",
       {pk, "preshared_key=" + kZero},
       0,
       [](auto& t) {
         // The same nested form as endpoint: an all-zero or empty key is present as an unset.
         ASSERT_TRUE(section(t, 0).preshared_key);
         EXPECT_FALSE(*section(t, 0).preshared_key);
       }},
      {"preshared_key empty unsets",
       {pk, "preshared_key="},
       0,
       [](auto& t) {
         ASSERT_TRUE(section(t, 0).preshared_key);
         EXPECT_FALSE(*section(t, 0).preshared_key);
       }},
      {"preshared_key bad", {pk, "preshared_key=zz"}, 22, none},
      {"keepalive",
       {pk, "persistent_keepalive_interval=25"},
       0,
       [](auto& t) { EXPECT_EQ(*section(t, 0).persistent_keepalive, 25); }},
      {"keepalive plus",
       {pk, "persistent_keepalive_interval=+25"},
       0,
       [](auto& t) { EXPECT_EQ(*section(t, 0).persistent_keepalive, 25); }},
      {"keepalive too big", {pk, "persistent_keepalive_interval=65536"}, 22, none},
      {"keepalive empty", {pk, "persistent_keepalive_interval="}, 22, none},
      {"rotation off",
       {pk, "port_rotation_interval=off"},
       0,
       [](auto& t) { EXPECT_EQ(section(t, 0).rotation_off, std::optional<bool>(true)); }},
      {"rotation auto is not stored",
       {pk, "port_rotation_interval=auto"},
       0,
       [](auto& t) { EXPECT_EQ(section(t, 0).rotation_off, std::optional<bool>(false)); }},
      {"rotation duration is not stored",
       {pk, "port_rotation_interval=5m"},
       0,
       [](auto& t) { EXPECT_EQ(section(t, 0).rotation_off, std::optional<bool>(false)); }},
      {"rotation empty",
       {pk, "port_rotation_interval="},
       0,
       [](auto& t) { EXPECT_EQ(section(t, 0).rotation_off, std::optional<bool>(false)); }},
      {"rotation bad", {pk, "port_rotation_interval=0"}, 22, none},
      {"candidate_ports",
       {pk, "candidate_ports=1000-2000"},
       0,
       [](auto& t) { EXPECT_EQ((*section(t, 0).candidate_ports)->to_string(), "1000-2000"); }},
      {"candidate_ports empty",
       {pk, "candidate_ports="},
       0,
       [](auto& t) { EXPECT_FALSE(*section(t, 0).candidate_ports); }},
      {"candidate_ports bad", {pk, "candidate_ports=0-5"}, 22, none},
      {"pq_psk",
       {pk, "pq_psk=respond"},
       0,
       [](auto& t) { EXPECT_EQ(*section(t, 0).pq_mode, tunnel::PqMode::Respond); }},
      {"pq_psk bad", {pk, "pq_psk=yes"}, 22, none},
      {"trailer empty",
       {pk, "obfuscation_trailer="},
       0,
       [](auto& t) { EXPECT_EQ(section(t, 0).trailer_v2, std::optional<bool>(false)); }},
      {"trailer v1",
       {pk, "obfuscation_trailer=v1"},
       0,
       [](auto& t) { EXPECT_EQ(section(t, 0).trailer_v2, std::optional<bool>(false)); }},
      {"trailer v2",
       {pk, "obfuscation_trailer=v2"},
       0,
       [](auto& t) { EXPECT_EQ(section(t, 0).trailer_v2, std::optional<bool>(true)); }},
      {"trailer v3", {pk, "obfuscation_trailer=v3"}, 22, none},
      {"header_mask on",
       {pk, "header_mask=on"},
       0,
       [](auto& t) { EXPECT_EQ(section(t, 0).header_mask, std::optional<bool>(true)); }},
      {"header_mask off",
       {pk, "header_mask=off"},
       0,
       [](auto& t) { EXPECT_EQ(section(t, 0).header_mask, std::optional<bool>(false)); }},
      {"header_mask true", {pk, "header_mask=true"}, 22, none},
      {"exit_serve",
       {pk, "exit_serve=true"},
       0,
       [](auto& t) { EXPECT_EQ(section(t, 0).exit_serve, std::optional<bool>(true)); }},
      {"exit_serve bad", {pk, "exit_serve=on"}, 22, none},
      {"allowed_ip list in order",
       {pk, "allowed_ip=10.0.0.0/8", "allowed_ip=::/0"},
       0,
       [](auto& t) {
         // allowed_ip lines build a list in the order given, mixing IPv4 and IPv6.
         const auto& ips = section(t, 0).allowed_ips;
         ASSERT_EQ(ips.size(), 2u);
         EXPECT_EQ(ips[0].to_string(), "10.0.0.0/8");
         EXPECT_EQ(ips[1].to_string(), "::/0");
       }},
      {"allowed_ip v6 /128",
       {pk, "allowed_ip=2001:db8::1/128"},
       0,
       [](auto& t) { EXPECT_EQ(section(t, 0).allowed_ips.at(0).len, 128); }},
      {"allowed_ip plus length",
       {pk, "allowed_ip=10.0.0.0/+8"},
       0,
       [](auto& t) { EXPECT_EQ(section(t, 0).allowed_ips.at(0).len, 8); }},
      {"allowed_ip v4 /33", {pk, "allowed_ip=10.0.0.0/33"}, 22, none},
      {"allowed_ip v6 /129", {pk, "allowed_ip=::/129"}, 22, none},
      {"allowed_ip without slash", {pk, "allowed_ip=10.0.0.1"}, 22, none},
      {"allowed_ip two slashes", {pk, "allowed_ip=10.0.0.0/8/8"}, 22, none},
      {"allowed_ip empty length", {pk, "allowed_ip=10.0.0.0/"}, 22, none},
      {"replace_allowed_ips starts the list anew",
       {pk, "allowed_ip=10.0.0.0/8", "replace_allowed_ips=true", "allowed_ip=10.1.0.0/16"},
       0,
       [](auto& t) {
         // replace_allowed_ips=true also drops the allowed_ip lines already read in the same
         // section, so only the later prefix remains.
         const auto& s = section(t, 0);
         EXPECT_TRUE(s.replace_allowed_ips);
         ASSERT_EQ(s.allowed_ips.size(), 1u);
         EXPECT_EQ(s.allowed_ips[0].to_string(), "10.1.0.0/16");
       }},
      {"replace_allowed_ips false",
       {pk, "replace_allowed_ips=false"},
       0,
       [](auto& t) { EXPECT_FALSE(section(t, 0).replace_allowed_ips); }},
      {"replace_allowed_ips bad", {pk, "replace_allowed_ips=1"}, 22, none},
      {"protocol_version in a section",
       {pk, "protocol_version=1"},
       0,
       [](auto& t) { section(t, 0); }},
      {"protocol_version 3 in a section", {pk, "protocol_version=3"}, 22, none},
      {"unknown peer key", {pk, "keepalive=25"}, 22, none},
      {"no '=' in a section", {pk, "endpoint"}, 71, none},
      {"refused line drops its section only",
       {pk, "public_key=" + kHex2, "allowed_ip=10.0.0.0/40"},
       22,
       [](auto& t) {
         // The bad prefix (/40 on IPv4) refuses the second section as a whole. The first section,
         // already complete, stays.
         ASSERT_EQ(t.operations.size(), 1u);
         EXPECT_EQ(section(t, 0).public_key, key_of(kHex1));
       }},
  };
  run_cases(cases);
}

// Target that records the variant index of each operation it is given and fails with fail_errno on
// the call whose zero-based position equals fail_at.
struct StubTarget : SetTarget {
  std::vector<size_t> seen;
  // SIZE_MAX is never reached by a call count, so by default every apply returns 0.
  size_t fail_at = SIZE_MAX;
  uint32_t fail_errno = 0;
  uint32_t apply(const SetOperation& operation) override {
    seen.push_back(operation.index());
    // With fail_at 1, the first call returns 0 and the second returns fail_errno.
    return seen.size() - 1 == fail_at ? fail_errno : 0;
  }
};

// run_set_transaction applies operations in order and returns the first nonzero apply result.
// Otherwise it applies everything parsed and returns the parse refusal code.
TEST(SetRequest, RunStopsAtTheFirstFailure) {
  struct RunCase {
    std::vector<std::string> lines;
    size_t fail_at;
    uint32_t fail_errno;
    uint32_t answer;
    // How many apply calls the target must see, counting the one that failed.
    size_t applied;
  };
  // Rows in order: all three applied and 0 returned. Failure on the second stops there with 98.
  // The parse refusal on listen_port=x lets the fwmark through and then answers 22. Failure on the
  // first call returns 98 before the bad third line matters. Each peer section is one operation,
  // so failing the first section means one call.
  const RunCase cases[] = {
      {{"fwmark=1", "listen_port=2", "fwmark=3"}, SIZE_MAX, 0, 0, 3},
      {{"fwmark=1", "listen_port=2", "fwmark=3"}, 1, 98, 98, 2},
      {{"fwmark=1", "listen_port=x", "fwmark=3"}, SIZE_MAX, 0, 22, 1},
      // An earlier failure wins over a later refused line.
      {{"fwmark=1", "listen_port=2", "oops"}, 0, 98, 98, 1},
      {{"public_key=" + kHex1, "public_key=" + kHex2}, 0, 17, 17, 1},
  };
  for (const auto& c : cases) {
    StubTarget target;
    target.fail_at = c.fail_at;
    target.fail_errno = c.fail_errno;
    // A fresh target per row, so seen holds only this row's calls.
    EXPECT_EQ(run_set_transaction(parse_set_lines(c.lines), target), c.answer);
    EXPECT_EQ(target.seen.size(), c.applied);
  }
}

// merge_peer_section starts from the peer's current state when given one and changes only what the
// section names. With no current state, fields start unset.
TEST(SetRequest, MergeKeepsWhatTheSectionDoesNotName) {
  // A peer with every mergeable field set, so each case can show which fields survive.
  PeerUpdate current;
  current.public_key = key_of(kHex1);
  current.endpoint = endpoint_of("192.0.2.1:51820");
  current.relay_endpoint = endpoint_of("127.0.0.1:4000");
  current.allowed_ips = {allowed_ip_of("10.0.0.0/8"), allowed_ip_of("fd00::/64")};
  current.persistent_keepalive = 25;
  current.preshared_key = KeySecret(key_of(kHex2));
  current.candidate_ports = *tunnel::parse_port_set("1000-2000");
  current.rotation_off = true;

  // Puts the public_key line first so each case lists only its peer lines. std::get throws if the
  // first operation is not a section.
  auto parse_section = [](std::vector<std::string> lines) {
    lines.insert(lines.begin(), "public_key=" + kHex1);
    auto t = parse_set_lines(lines);
    EXPECT_EQ(t.refusal, 0u);
    return std::get<PeerSection>(t.operations.at(0));
  };
  // Renders the merged prefixes as strings so whole lists compare in order.
  auto ips = [](const PeerUpdate& u) {
    std::vector<std::string> out;
    for (const auto& p : u.allowed_ips) out.push_back(p.to_string());
    return out;
  };

  struct MergeCase {
    std::string name;
    std::vector<std::string> lines;
    bool existing;
    std::function<void(const PeerUpdate&)> check;
  };
  const std::vector<MergeCase> cases = {
      {"endpoint only keeps the rest",
       {"endpoint=198.51.100.7:1"},
       true,
       [&](const PeerUpdate& u) {
         EXPECT_EQ(*u.endpoint, endpoint_of("198.51.100.7:1"));
         EXPECT_EQ(*u.relay_endpoint, endpoint_of("127.0.0.1:4000"));
         EXPECT_EQ(ips(u), (std::vector<std::string>{"10.0.0.0/8", "fd00::/64"}));
         EXPECT_EQ(*u.persistent_keepalive, 25);
         EXPECT_EQ(u.preshared_key->array(), key_of(kHex2));
         EXPECT_EQ(u.candidate_ports->to_string(), "1000-2000");
         EXPECT_TRUE(u.rotation_off);
       }},
      {"allowed_ip adds",
       {"allowed_ip=192.168.1.0/24"},
       true,
       [&](const PeerUpdate& u) {
         // New prefixes are appended after those the peer already holds.
         EXPECT_EQ(ips(u), (std::vector<std::string>{"10.0.0.0/8", "fd00::/64", "192.168.1.0/24"}));
       }},
      {"allowed_ip already there counts once",
       {"allowed_ip=10.9.9.9/8"},
       true,
       [&](const PeerUpdate& u) {
         EXPECT_EQ(ips(u), (std::vector<std::string>{"10.0.0.0/8", "fd00::/64"}));
       }},
      {"replace_allowed_ips replaces",
       {"replace_allowed_ips=true", "allowed_ip=0.0.0.0/0"},
       true,
       [&](const PeerUpdate& u) { EXPECT_EQ(ips(u), (std::vector<std::string>{"0.0.0.0/0"})); }},
      {"replace_allowed_ips alone empties",
       {"replace_allowed_ips=true"},
       true,
       [&](const PeerUpdate& u) { EXPECT_TRUE(u.allowed_ips.empty()); }},
      {"endpoint cleared",
       {"endpoint="},
       true,
       [&](const PeerUpdate& u) { EXPECT_FALSE(u.endpoint); }},
      {"keepalive zero turns it off",
       {"persistent_keepalive_interval=0"},
       true,
       [&](const PeerUpdate& u) { EXPECT_FALSE(u.persistent_keepalive); }},
      {"preshared key zero unsets",
       {"preshared_key=" + kZero},
       true,
       [&](const PeerUpdate& u) { EXPECT_FALSE(u.preshared_key); }},
      {"rotation back to the interface's",
       {"port_rotation_interval=auto"},
       true,
       [&](const PeerUpdate& u) { EXPECT_FALSE(u.rotation_off); }},
      {"remove passes through",
       {"remove=true"},
       true,
       [&](const PeerUpdate& u) { EXPECT_TRUE(u.remove); }},
      {"new peer starts unset",
       {"allowed_ip=10.0.0.0/8"},
       false,
       [&](const PeerUpdate& u) {
         EXPECT_FALSE(u.endpoint);
         EXPECT_FALSE(u.relay_endpoint);
         EXPECT_FALSE(u.persistent_keepalive);
         EXPECT_FALSE(u.preshared_key);
         EXPECT_FALSE(u.rotation_off);
         EXPECT_EQ(ips(u), (std::vector<std::string>{"10.0.0.0/8"}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PeerSection s = parse_section(c.lines);
    // existing=false passes no current state, as for a peer not yet known.
    c.check(merge_peer_section(s, c.existing ? std::optional<PeerUpdate>(current) : std::nullopt));
  }
}

// Same merge on a large list, checking that each network is counted once and that the order is
// kept.
TEST(MergePeerSection, LargeListsKeepTheirOrderAndCountEachMaskedPrefixOnce) {
  // A country-list sized request: every prefix once in its own form, then all again written
  // with host bits, then again in IPv6; on top of a peer that already holds some of them.
  constexpr int kCount = 60000;
  // The section is built directly rather than parsed, so 180000 prefixes skip the text parser.
  PeerSection s;
  s.public_key = key_of(kHex1);
  for (int i = 0; i < kCount; ++i) {
    s.allowed_ips.push_back(
        IpPrefix{*IpAddress::parse(fmt::format("10.{}.{}.0", i >> 8 & 255, i & 255)), 24});
  }
  // The same 60000 networks again, written with host bits .77, so every one duplicates an entry
  // from the first loop.
  for (int i = 0; i < kCount; ++i) {
    s.allowed_ips.push_back(
        IpPrefix{*IpAddress::parse(fmt::format("10.{}.{}.77", i >> 8 & 255, i & 255)), 24});
  }
  for (int i = 0; i < kCount; ++i) {
    // fd00:<i in hex>::1/32 puts i in the second group, inside the 32 prefix bits, so all 60000
    // are distinct networks.
    s.allowed_ips.push_back(IpPrefix{*IpAddress::parse(fmt::format("fd00:{:x}::1", i)), 32});
  }
  PeerUpdate current;
  current.public_key = s.public_key;
  current.allowed_ips = {*IpPrefix::parse("10.0.5.0/24"), *IpPrefix::parse("192.0.2.0/24")};
  const PeerUpdate u = merge_peer_section(s, current);
  // 10.x.y.0/24 covers 65,536 distinct networks; 60,000 of them are named, one already held.
  ASSERT_EQ(u.allowed_ips.size(), 2u + (kCount - 1) + kCount);
  EXPECT_EQ(u.allowed_ips[0].to_string(), "10.0.5.0/24");
  EXPECT_EQ(u.allowed_ips[1].to_string(), "192.0.2.0/24");
  EXPECT_EQ(u.allowed_ips[2].to_string(), "10.0.0.0/24");
  // Indices 2 to 6 hold i=0 to 4. Since i=5 is already held, index 7 holds i=6.
  EXPECT_EQ(u.allowed_ips[2 + 5].to_string(), "10.0.6.0/24");  // 10.0.5.0/24 was skipped
  // The IPv6 ones keep the text they came with (host bits included), in request order.
  EXPECT_EQ(u.allowed_ips[2 + kCount - 1].to_string(), "fd00::1/32");
  EXPECT_EQ(u.allowed_ips.back().to_string(), fmt::format("fd00:{:x}::1/32", kCount - 1));
}

}  // namespace
}  // namespace zq::uapi
