/*
 * Tests parse_config, which turns tunnel configuration text into a TunnelConfig or an error whose
 * to_string gives the exact "line N: message" text. Most tests are tables: each ErrorCase pairs
 * input with the whole expected error, and each GoodCase pairs input with a check lambda that runs
 * on the parsed result. The iface and peer helpers wrap a single setting so its line number is
 * fixed, 2 or 3, which lets every expected message name that line. The last tests cover empty and
 * partial files, the order of peers across sections, and a fixture parsed with LF, CRLF and no
 * final newline.
 */
#include "cli/config_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "cli/cli_test_util.h"
#include "tunnel/key_text.h"

namespace zq::cli {
namespace {

// RFC 7748 section 6.1 keys, as a configuration file writes them.
using test_util::kAlicePriv;
using test_util::kAlicePrivHex;
using test_util::kBobPub;

// Re-encodes a parsed 32-byte key as base64 so that it can be compared with key text from the
// tests. A key written in hex and one written in base64 compare equal when their bytes match.
std::string b64(const Secret<32>& k) { return tunnel::key_to_base64(k.array()); }

// Line 1 "[Interface]", the given line is line 2.
std::string iface(const std::string& line) { return "[Interface]\n" + line + "\n"; }
// Lines 1-2 open a peer with its key, the given line is line 3.
std::string peer(const std::string& line) {
  // Supplies a PublicKey so that the peer section passes the missing-PublicKey check and parsing
  // reaches the field under test.
  return "[Peer]\nPublicKey = " + kBobPub + "\n" + line + "\n";
}

// The error field is compared with the whole to_string result, so both the wording and the line
// number must match exactly.
struct ErrorCase {
  std::string text;
  std::string error;  // the whole "line N: ..." text
};

TEST(ConfigFile, InterfaceKeyErrors) {
  // Bounds are tested one step past each limit: 65536 for 16-bit ports and MTU, and 4294967296 or
  // 0x100000000 for the 32-bit FwMark. An uppercase "0X" prefix fails here, while "0x1F" parses in
  // InterfaceValues. DNS, Table and SaveConfig get a "not implemented" message, and other unknown
  // keys get "unsupported Interface field". Both forms print the key lowercased. In the last case,
  // the key's trailing '=' is read as the separator, so the field name is 43 characters, one fewer
  // than the 44 reported when the same text is used as a header.
  const ErrorCase cases[] = {
      {iface("PrivateKey = abc"), "line 2: invalid key length"},
      {iface("PrivateKey = !wdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo="),
       "line 2: invalid base64 key"},
      {iface("PrivateKey = " + std::string(64, 'g')), "line 2: invalid hex key"},
      {iface("ListenPort = 65536"), "line 2: invalid ListenPort"},
      {iface("ListenPort = -1"), "line 2: invalid ListenPort"},
      {iface("ListenPort ="), "line 2: invalid ListenPort"},
      {iface("ListenPort = +"), "line 2: invalid ListenPort"},
      {iface("ListenPort = 51 820"), "line 2: invalid ListenPort"},
      {iface("FwMark = 0X1F"), "line 2: invalid FwMark"},
      {iface("FwMark = -1"), "line 2: invalid FwMark"},
      {iface("FwMark = 4294967296"), "line 2: invalid FwMark"},
      {iface("FwMark = 0x"), "line 2: invalid FwMark"},
      {iface("FwMark = 0x100000000"), "line 2: invalid FwMark"},
      {iface("FwMark = 0x1g"), "line 2: invalid FwMark"},
      {iface("FwMark = on"), "line 2: invalid FwMark"},
      {iface("MTU ="), "line 2: invalid MTU"},
      {iface("MTU = 65536"), "line 2: invalid MTU"},
      {iface("MTU = 1e3"), "line 2: invalid MTU"},
      {iface("Address = 10.0.0.1"), "line 2: missing CIDR suffix"},
      {iface("Address = 10.0.0.1/24, fd00::1"), "line 2: missing CIDR suffix"},
      {iface("Address = 10.0.0.256/24"), "line 2: invalid IP address"},
      {iface("Address = 010.0.0.1/24"), "line 2: invalid IP address"},
      {iface("Address = host/24"), "line 2: invalid IP address"},
      {iface("Address = 10.0.0.1/"), "line 2: invalid CIDR suffix"},
      {iface("Address = 10.0.0.1/x"), "line 2: invalid CIDR suffix"},
      {iface("Address = 10.0.0.1/-1"), "line 2: invalid CIDR suffix"},
      {iface("Address = 10.0.0.1/256"), "line 2: invalid CIDR suffix"},
      {iface("Address = 10.0.0.1/33"), "line 2: invalid CIDR prefix"},
      {iface("Address = fd00::1/129"), "line 2: invalid CIDR prefix"},
      {iface("Ports = 0"), "line 2: invalid Ports: ports must be greater than zero"},
      {iface("Ports = ,"), "line 2: invalid Ports: port set cannot be empty"},
      {iface("Ports = x-5"), "line 2: invalid Ports: invalid port range start"},
      {iface("AdvertisedPorts = 5-"), "line 2: invalid Ports: invalid port range end"},
      {iface("AdvertisedPorts = 1-10, 5"),
       "line 2: invalid Ports: port intervals must not overlap"},
      {iface("Padding = 128-16"),
       "line 2: invalid Padding: padding min must be less than or equal to max"},
      {iface("Padding = 70000"), "line 2: invalid Padding: invalid padding size"},
      {iface("Obfuscation = maybe"), "line 2: invalid Obfuscation: invalid obfuscation mode"},
      {iface("PostQuantum = on"), "line 2: invalid PostQuantum: invalid post-quantum mode"},
      {iface("PortRotationInterval = 0"),
       "line 2: invalid PortRotationInterval: duration must be greater than zero"},
      {iface("PortRotationInterval = -5m"),
       "line 2: invalid PortRotationInterval: invalid duration"},
      {iface("PortRotationInterval = 18446744073709551615h"),
       "line 2: invalid PortRotationInterval: invalid duration"},
      {iface("RotationReady = True"), "line 2: invalid RotationReady: expected true or false"},
      {iface("RotationReady ="), "line 2: invalid RotationReady: expected true or false"},
      {iface("DNS = 1.1.1.1"), "line 2: dns is not implemented yet; remove it or use PostUp"},
      {iface("dns ="), "line 2: dns is not implemented yet; remove it or use PostUp"},
      {iface("Table = off"), "line 2: table is not implemented yet; remove it or use PostUp"},
      {iface("SaveConfig = true"),
       "line 2: saveconfig is not implemented yet; remove it or use PostUp"},
      {iface("PublicKey = " + kBobPub), "line 2: unsupported Interface field publickey"},
      {iface("Endpoint = 1.2.3.4:5"), "line 2: unsupported Interface field endpoint"},
      {iface("PersistentKeepaliveIntervalXY = 1"),
       "line 2: unsupported Interface field persistentkeepaliveintervalxy"},
      // A private key pasted alone on a line reads as a field; it is never echoed whole.
      {iface(kAlicePriv), "line 2: unsupported Interface field dwdt... (43 characters)"},
  };
  // The loop runs once per row. SCOPED_TRACE adds the input text to any failure, so a failing row
  // can be told apart from the others.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parse_config(c.text);
    // ASSERT returns from the whole test function. An unexpected success therefore ends the test,
    // skips the remaining rows, and keeps error() from being read on a result that holds a value.
    ASSERT_FALSE(r.has_value());
    // The error is compared as a whole string, so a changed message or a changed line number makes
    // the case fail.
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST(ConfigFile, PeerKeyErrors) {
  // "Endpoint = ::1" and "fd00::1:51820" both fail as host errors. This implies that the port is
  // split at the last colon, so a literal IPv6 host must be written in brackets.
  const ErrorCase cases[] = {
      {"[Peer]\nPublicKey =\n", "line 2: invalid key length"},
      {"[Peer]\nPublicKey = " + kBobPub.substr(1) + "!\n", "line 2: invalid base64 key"},
      {peer("PresharedKey = short"), "line 3: invalid key length"},
      {peer("Endpoint = example.com"), "line 3: invalid endpoint: missing port"},
      {peer("Endpoint = ::1"), "line 3: invalid endpoint host"},
      {peer("Endpoint = fd00::1:51820"), "line 3: invalid endpoint host"},
      {peer("Endpoint = [::1]"), "line 3: invalid endpoint: missing port separator"},
      {peer("Endpoint = [::1"), "line 3: invalid endpoint: missing closing ']'"},
      {peer("Endpoint = []:51820"), "line 3: invalid endpoint: empty host"},
      {peer("Endpoint = [::1]:x"), "line 3: invalid endpoint port"},
      {peer("Endpoint = host:65536"), "line 3: invalid endpoint port"},
      {peer("Endpoint = :51820"), "line 3: invalid endpoint host"},
      {peer("RelayEndpoint = relay"), "line 3: invalid endpoint: missing port"},
      {peer("EndpointIsTransit = yes"),
       "line 3: invalid EndpointIsTransit: expected true or false"},
      {peer("EndpointIsTransit ="), "line 3: invalid EndpointIsTransit: expected true or false"},
      {peer("AllowedIPs = 0.0.0.0"), "line 3: missing CIDR suffix"},
      {peer("AllowedIPs = ::/129"), "line 3: invalid CIDR prefix"},
      {peer("PeerPorts = 0-5"), "line 3: invalid Ports: ports must be greater than zero"},
      {peer("CandidatePorts = 9-7"),
       "line 3: invalid Ports: port range start must be less than or equal to the end"},
      {peer("HeaderMask = ON"), "line 3: invalid HeaderMask: expected on or off"},
      {peer("HeaderMask ="), "line 3: invalid HeaderMask: expected on or off"},
      {peer("ObfuscationTrailer = v3"), "line 3: invalid ObfuscationTrailer: expected v1 or v2"},
      {peer("ObfuscationTrailer = V2"), "line 3: invalid ObfuscationTrailer: expected v1 or v2"},
      {peer("PersistentKeepalive = 65536"), "line 3: invalid PersistentKeepalive"},
      {peer("PersistentKeepalive = -1"), "line 3: invalid PersistentKeepalive"},
      {peer("PersistentKeepalive = 25s"), "line 3: invalid PersistentKeepalive"},
      {peer("PortRotationInterval = ms"), "line 3: invalid PortRotationInterval: invalid duration"},
      {peer("PrivateKey = " + kAlicePriv), "line 3: unsupported Peer field privatekey"},
      {peer("ListenPort = 1"), "line 3: unsupported Peer field listenport"},
      {peer("DNS = 1.1.1.1"), "line 3: unsupported Peer field dns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parse_config(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

// Structure checks: line numbers count comment and blank lines, section names must match exactly
// in case and spacing, and a peer without a key is reported at its own header line.
TEST(ConfigFile, StructureErrors) {
  // A lone "[" with no closing "]" is not read as a header, so it falls through to the "expected
  // key = value" check. A second [Interface] is rejected even when a [Peer] section sits between
  // the two.
  const ErrorCase cases[] = {
      {"PrivateKey = " + kAlicePriv + "\n", "line 1: setting found outside of a section"},
      {"# comment\n\n  ListenPort = 1\n[Interface]\n",
       "line 3: setting found outside of a section"},
      {"[Interface]\nListenPort\n", "line 2: expected key = value"},
      {"[Interface]\n[\n", "line 2: expected key = value"},
      {"[interface]\n", "line 1: unsupported section [interface]"},
      {"[ Peer ]\n", "line 1: unsupported section [ Peer ]"},
      {"[]\n", "line 1: unsupported section []"},
      // A private key pasted as a header is not echoed whole.
      {"[" + std::string(kAlicePriv) + "]\n", "line 1: unsupported section [" +
                                                  std::string(kAlicePriv).substr(0, 4) +
                                                  "... (44 characters)]"},
      {"[Interface]\n[Interface]\n", "line 2: multiple [Interface] sections are not supported"},
      {"[Interface]\n[Peer]\nPublicKey = " + kBobPub + "\n\n[Interface]\n",
       "line 5: multiple [Interface] sections are not supported"},
      // The missing key is reported on the header of the peer that lacks it.
      {"[Interface]\n\n[Peer]\nAllowedIPs = 10.0.0.0/8\n\n",
       "line 3: Peer section is missing PublicKey"},
      {"[Peer]\nPublicKey = " + kBobPub + "\n[Peer]\nEndpoint = 1.2.3.4:5\n[Interface]\n",
       "line 3: Peer section is missing PublicKey"},
      // A peer that lacks its key is reported before a second [Interface] that follows it.
      {"[Interface]\n[Peer]\n[Interface]\n", "line 2: Peer section is missing PublicKey"},
      {"[Interface]\r\nMTU = 1420\r\nMTU = x\r\n", "line 3: invalid MTU"},
      // Comment and blank lines count.
      {"# a\n\n[Interface] # b\n# c\n\nMTU = 70000 # too big\n", "line 6: invalid MTU"},
  };
  // This loop is the same per-row check as in the other error tests. The input text is traced on
  // failure, and the whole message is compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parse_config(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

// check runs only after parse_config succeeds, and it receives the parsed TunnelConfig.
struct GoodCase {
  std::string text;
  std::function<void(const TunnelConfig&)> check;
};

// Key=value cases for [Interface]. Presence separates a key that is absent (NotGiven) from one
// written with no value (Empty). Toggle also separates Off from NotGiven. FwMark 0, OFF and an
// empty value all give Off.
TEST(ConfigFile, InterfaceValues) {
  const GoodCase cases[] = {
      {iface("PrivateKey = " + kAlicePriv),
       [](const TunnelConfig& c) {
         // given() is the state in which a real value was parsed, as opposed to NotGiven or Empty.
         ASSERT_TRUE(c.private_key.given());
         EXPECT_EQ(b64(c.private_key.value), kAlicePriv);
       }},
      {iface("PrivateKey = " + kAlicePrivHex),
       [](const TunnelConfig& c) { EXPECT_EQ(b64(c.private_key.value), kAlicePriv); }},
      {iface("PrivateKey ="),
       [](const TunnelConfig& c) { EXPECT_EQ(c.private_key.presence, Presence::Empty); }},
      {iface("ListenPort = 0"), [](const TunnelConfig& c) { EXPECT_EQ(c.listen_port, 0); }},
      {iface("ListenPort = +65535"),
       [](const TunnelConfig& c) { EXPECT_EQ(c.listen_port, 65535); }},
      {iface("FwMark = 0x1F"),
       [](const TunnelConfig& c) {
         // Worked example: "0x1F" is read as hex, giving 1×16 + 15 = 31, and a nonzero mark turns
         // the toggle On.
         EXPECT_EQ(c.fwmark.state, Toggle::On);
         EXPECT_EQ(c.fwmark.value, 31u);
       }},
      {iface("FwMark = 0xffffffff"),
       [](const TunnelConfig& c) { EXPECT_EQ(c.fwmark.value, 0xffffffffu); }},
      {iface("FwMark = 0x+a"), [](const TunnelConfig& c) { EXPECT_EQ(c.fwmark.value, 10u); }},
      {iface("FwMark = +51820"), [](const TunnelConfig& c) { EXPECT_EQ(c.fwmark.value, 51820u); }},
      {iface("FwMark = 4294967295"),
       [](const TunnelConfig& c) { EXPECT_EQ(c.fwmark.value, 4294967295u); }},
      {iface("FwMark = 0"), [](const TunnelConfig& c) { EXPECT_EQ(c.fwmark.state, Toggle::Off); }},
      {iface("FwMark = OFF"),
       [](const TunnelConfig& c) { EXPECT_EQ(c.fwmark.state, Toggle::Off); }},
      {iface("FwMark ="), [](const TunnelConfig& c) { EXPECT_EQ(c.fwmark.state, Toggle::Off); }},
      {iface("MTU = 0"), [](const TunnelConfig& c) { EXPECT_EQ(c.mtu, 0); }},
      {iface("MTU = 1420"), [](const TunnelConfig& c) { EXPECT_EQ(c.mtu, 1420); }},
      {iface("Address = 10.0.0.2/32\nAddress = fd00::2/128"),
       [](const TunnelConfig& c) {
         // Repeated Address lines add to the list in file order. The IPv6 entry is flagged through
         // addr.v6.
         ASSERT_TRUE(c.addresses.given());
         ASSERT_EQ(c.addresses.value.size(), 2u);
         EXPECT_EQ(c.addresses.value[0].to_string(), "10.0.0.2/32");
         EXPECT_EQ(c.addresses.value[1].to_string(), "fd00::2/128");
         EXPECT_TRUE(c.addresses.value[1].addr.v6);
       }},
      {iface("Address = 10.0.0.2/32\nAddress ="),
       [](const TunnelConfig& c) {
         // A later empty Address line clears the earlier entry and marks the field Empty. An empty
         // value therefore resets the field rather than adding to it.
         EXPECT_EQ(c.addresses.presence, Presence::Empty);
         EXPECT_TRUE(c.addresses.value.empty());
       }},
      {iface("Address = 10.0.0.2/32\nAddress = , ,"),
       [](const TunnelConfig& c) { EXPECT_EQ(c.addresses.presence, Presence::Empty); }},
      {iface("Address = ,10.0.0.1/24,, 10.0.0.9/+8 ,"),
       [](const TunnelConfig& c) {
         // Empty items between commas are skipped, spaces around items are trimmed, and "+8" is
         // read as prefix length 8, leaving two entries.
         ASSERT_EQ(c.addresses.value.size(), 2u);
         // Kept as written: host bits are not cleared.
         EXPECT_EQ(c.addresses.value[0].to_string(), "10.0.0.1/24");
         EXPECT_EQ(c.addresses.value[1].len, 8);
       }},
      {iface("PreUp = echo a\nPostUp = ip rule add x # not part of it\nPostUp =\nPreDown = "
             "a\nPostDown = b=c"),
       [](const TunnelConfig& c) {
         // Hook commands accumulate rather than replace, so an empty PostUp line adds "". A
         // trailing "# ..." comment is removed from the value, while an '=' inside the value is
         // kept, as in "b=c".
         EXPECT_EQ(c.pre_up, std::vector<std::string>{"echo a"});
         EXPECT_EQ(c.post_up, (std::vector<std::string>{"ip rule add x", ""}));
         EXPECT_EQ(c.pre_down, std::vector<std::string>{"a"});
         EXPECT_EQ(c.post_down, std::vector<std::string>{"b=c"});
       }},
      {iface("Ports = 443, 80-90\nAdvertisedPorts = Off"),
       [](const TunnelConfig& c) {
         // The port set is printed in ascending order, so "443, 80-90" comes back as "80-90, 443".
         ASSERT_TRUE(c.ports.on());
         EXPECT_EQ(c.ports.value.to_string(), "80-90, 443");
         EXPECT_EQ(c.advertised_ports.state, Toggle::Off);
       }},
      {iface("Ports =\nAdvertisedPorts = 5"),
       [](const TunnelConfig& c) {
         // An empty Ports value turns the set Off, and a single port prints without a range.
         EXPECT_EQ(c.ports.state, Toggle::Off);
         EXPECT_EQ(c.advertised_ports.value.to_string(), "5");
       }},
      {iface("Padding = 16 - 128"),
       [](const TunnelConfig& c) {
         // Spaces around the dash are accepted, and both bounds are kept as a PaddingRange.
         ASSERT_TRUE(c.padding.on());
         EXPECT_EQ(c.padding.value, (uapi::PaddingRange{16, 128}));
       }},
      {iface("Padding = OFF"),
       [](const TunnelConfig& c) { EXPECT_EQ(c.padding.state, Toggle::Off); }},
      {iface("Padding ="), [](const TunnelConfig& c) { EXPECT_EQ(c.padding.state, Toggle::Off); }},
      {iface("Obfuscation = Force"),
       [](const TunnelConfig& c) {
         ASSERT_TRUE(c.obfuscation.given());
         EXPECT_EQ(c.obfuscation.value, uapi::ObfuscationMode::Required);
       }},
      {iface("Obfuscation ="),
       [](const TunnelConfig& c) { EXPECT_EQ(c.obfuscation.presence, Presence::Empty); }},
      {iface("PostQuantum = REQUIRE"),
       [](const TunnelConfig& c) { EXPECT_EQ(c.post_quantum.value, tunnel::PqMode::Require); }},
      {iface("PostQuantum ="),
       [](const TunnelConfig& c) { EXPECT_EQ(c.post_quantum.presence, Presence::Empty); }},
      {iface("PortRotationInterval = 90m"),
       [](const TunnelConfig& c) {
         // Worked example: 90m is 90 × 60 = 5400 seconds, and to_string prints that value in
         // seconds.
         ASSERT_TRUE(c.port_rotation_interval.given());
         EXPECT_EQ(c.port_rotation_interval.value.to_string(), "5400s");
       }},
      {iface("PortRotationInterval = auto"),
       [](const TunnelConfig& c) { EXPECT_TRUE(c.port_rotation_interval.value.is_auto()); }},
      {iface("PortRotationInterval ="),
       [](const TunnelConfig& c) {
         // An empty value gives Presence::Empty rather than the auto value.
         EXPECT_EQ(c.port_rotation_interval.presence, Presence::Empty);
       }},
      {iface("RotationReady = false"),
       [](const TunnelConfig& c) { EXPECT_EQ(c.rotation_ready, false); }},
      {iface("RotationReady = true"),
       [](const TunnelConfig& c) { EXPECT_EQ(c.rotation_ready, true); }},
      // Keys in any case; the last value of a scalar wins.
      {iface("PRIVATEKEY = " + kAlicePriv + "\nlistenport = 1\nListenPort = 2"),
       [](const TunnelConfig& c) {
         // Key names are matched in any case. The two ListenPort lines set the same scalar, so the
         // later value, 2, wins.
         EXPECT_TRUE(c.private_key.given());
         EXPECT_EQ(c.listen_port, 2);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parse_config(c.text);
    // On failure, the parser's own error text is streamed as the assertion message.
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    c.check(*r);
  }
}

TEST(ConfigFile, PeerValues) {
  const GoodCase cases[] = {
      {peer("PresharedKey = " + kAlicePriv),
       [](const TunnelConfig& c) {
         ASSERT_EQ(c.peers.size(), 1u);
         // Both keys are compared through b64, so the stored bytes must round-trip to the text
         // that was given.
         EXPECT_EQ(b64(c.peers[0].public_key), kBobPub);
         EXPECT_EQ(b64(c.peers[0].preshared_key.value), kAlicePriv);
       }},
      {peer("PresharedKey ="),
       [](const TunnelConfig& c) {
         EXPECT_EQ(c.peers[0].preshared_key.presence, Presence::Empty);
       }},
      {peer("Endpoint = 192.0.2.1:51820"),
       [](const TunnelConfig& c) {
         // endpoint is an optional variant. A numeric IP literal parses to SocketAddr, which
         // get_if checks before the address is printed.
         const auto* sa = std::get_if<SocketAddr>(&*c.peers[0].endpoint);
         ASSERT_NE(sa, nullptr);
         EXPECT_EQ(sa->to_string(), "192.0.2.1:51820");
       }},
      {peer("Endpoint = [2001:db8::1]:443"),
       [](const TunnelConfig& c) {
         const auto* sa = std::get_if<SocketAddr>(&*c.peers[0].endpoint);
         ASSERT_NE(sa, nullptr);
         EXPECT_EQ(sa->to_string(), "[2001:db8::1]:443");
       }},
      {peer("Endpoint = vpn.example.net:+51820"),
       [](const TunnelConfig& c) {
         // A host name stays unresolved as a HostPort, and a leading '+' on the port is accepted.
         EXPECT_EQ(std::get<HostPort>(*c.peers[0].endpoint), (HostPort{"vpn.example.net", 51820}));
       }},
      {peer("Endpoint = [fe80::1%eth0]:51820"),
       [](const TunnelConfig& c) {
         // An address with a "%eth0" scope suffix is kept as a HostPort, and the whole bracketed
         // text becomes the host.
         EXPECT_EQ(std::get<HostPort>(*c.peers[0].endpoint), (HostPort{"fe80::1%eth0", 51820}));
       }},
      {peer("Endpoint = 192.0.2.1:51820\nEndpoint ="),
       [](const TunnelConfig& c) { EXPECT_FALSE(c.peers[0].endpoint.has_value()); }},
      {peer("RelayEndpoint = relay.example.net:3478\nEndpointIsTransit = true"),
       [](const TunnelConfig& c) {
         // RelayEndpoint fills its own field and leaves endpoint empty. EndpointIsTransit is a
         // plain bool set by "true".
         EXPECT_EQ(std::get<HostPort>(*c.peers[0].relay_endpoint),
                   (HostPort{"relay.example.net", 3478}));
         EXPECT_TRUE(c.peers[0].endpoint_is_transit);
         EXPECT_FALSE(c.peers[0].endpoint.has_value());
       }},
      {peer("AllowedIPs = 0.0.0.0/0, ::/0"),
       [](const TunnelConfig& c) {
         // Comma-separated networks are kept in the order they were written, one IPv4 and one
         // IPv6.
         const auto& ips = c.peers[0].allowed_ips.value;
         ASSERT_EQ(ips.size(), 2u);
         EXPECT_EQ(ips[0].to_string(), "0.0.0.0/0");
         EXPECT_EQ(ips[1].to_string(), "::/0");
       }},
      {peer("AllowedIPs = 10.0.0.0/8\nAllowedIPs ="),
       [](const TunnelConfig& c) { EXPECT_EQ(c.peers[0].allowed_ips.presence, Presence::Empty); }},
      {peer("PeerPorts = off\nCandidatePorts = 1000-1010"),
       [](const TunnelConfig& c) {
         // PeerPorts and CandidatePorts are separate toggled port sets, so one can be Off while
         // the other is On.
         EXPECT_EQ(c.peers[0].peer_ports.state, Toggle::Off);
         EXPECT_EQ(c.peers[0].candidate_ports.value.to_string(), "1000-1010");
       }},
      {peer("HeaderMask = on\nObfuscationTrailer = v2"),
       [](const TunnelConfig& c) {
         EXPECT_TRUE(c.peers[0].header_mask);
         EXPECT_EQ(c.peers[0].obfuscation_trailer, ObfuscationTrailer::V2);
       }},
      {peer("HeaderMask = on\nHeaderMask = off\nObfuscationTrailer = v2\nObfuscationTrailer ="),
       [](const TunnelConfig& c) {
         EXPECT_FALSE(c.peers[0].header_mask);
         EXPECT_EQ(c.peers[0].obfuscation_trailer, ObfuscationTrailer::V1);
       }},
      {peer("PersistentKeepalive = 25"),
       [](const TunnelConfig& c) {
         EXPECT_EQ(c.peers[0].persistent_keepalive.state, Toggle::On);
         EXPECT_EQ(c.peers[0].persistent_keepalive.value, 25);
       }},
      {peer("PersistentKeepalive = 00"),
       [](const TunnelConfig& c) {
         // "00" reads as zero, and zero turns keepalive Off, in the same way as FwMark 0.
         EXPECT_EQ(c.peers[0].persistent_keepalive.state, Toggle::Off);
       }},
      {peer("PersistentKeepalive = OFF"),
       [](const TunnelConfig& c) {
         EXPECT_EQ(c.peers[0].persistent_keepalive.state, Toggle::Off);
       }},
      {peer("PersistentKeepalive ="),
       [](const TunnelConfig& c) {
         EXPECT_EQ(c.peers[0].persistent_keepalive.state, Toggle::Off);
       }},
      {peer("PortRotationInterval = 1500ms"),
       [](const TunnelConfig& c) {
         // A value that is not whole seconds prints in milliseconds, whereas 90m printed as
         // seconds.
         EXPECT_EQ(c.peers[0].port_rotation_interval.value.to_string(), "1500ms");
       }},
      // Defaults of a peer that sets nothing else.
      {peer(""),
       [](const TunnelConfig& c) {
         // A peer with only its key shows every default. The Interface fields also stay NotGiven
         // because the file has no [Interface] section.
         const PeerConfig& p = c.peers[0];
         EXPECT_EQ(p.preshared_key.presence, Presence::NotGiven);
         EXPECT_FALSE(p.endpoint.has_value());
         EXPECT_FALSE(p.endpoint_is_transit);
         EXPECT_EQ(p.allowed_ips.presence, Presence::NotGiven);
         EXPECT_EQ(p.peer_ports.state, Toggle::NotGiven);
         EXPECT_FALSE(p.header_mask);
         EXPECT_EQ(p.obfuscation_trailer, ObfuscationTrailer::V1);
         EXPECT_EQ(p.persistent_keepalive.state, Toggle::NotGiven);
         EXPECT_EQ(p.port_rotation_interval.presence, Presence::NotGiven);
         EXPECT_EQ(c.private_key.presence, Presence::NotGiven);
         EXPECT_FALSE(c.listen_port.has_value());
         EXPECT_EQ(c.fwmark.state, Toggle::NotGiven);
         EXPECT_EQ(c.obfuscation.presence, Presence::NotGiven);
         EXPECT_FALSE(c.rotation_ready.has_value());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parse_config(c.text);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    c.check(*r);
  }
}

// Files with no peers must parse, including files that are empty, hold only comments, or contain a
// bare header.
TEST(ConfigFile, EmptyAndPartialFilesParse) {
  // The list holds string literals, and each one is converted to a std::string loop variable.
  for (const std::string text :
       {"", "\n\n# nothing\n", "[Interface]\n", "[Interface]\nMTU = 1280"}) {
    SCOPED_TRACE(text);
    const auto r = parse_config(text);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE(r->peers.empty());
  }
  // Peers before the [Interface] header are kept, in file order.
  const auto r =
      parse_config("[Peer]\nPublicKey = " + kBobPub +
                   "\n[Interface]\nMTU = 1\n[Peer]\nPublicKey = " + kAlicePrivHex + "\n");
  // The second PublicKey is written in hex, and it matches kAlicePriv through b64. Keys are
  // therefore compared as bytes, whatever text form they were written in.
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // A [Peer] written before [Interface] is kept, and peers stay in file order on both sides of the
  // header.
  ASSERT_EQ(r->peers.size(), 2u);
  EXPECT_EQ(b64(r->peers[0].public_key), kBobPub);
  EXPECT_EQ(b64(r->peers[1].public_key), kAlicePriv);
  EXPECT_EQ(r->mtu, 1);
}

// Parses one fixture three ways and checks that line endings do not change the parsed fields.
TEST(ConfigFile, LineEndingsDoNotChangeTheResult) {
  // The ZQ_FIXTURES macro gives the fixture directory. Binary mode stops the stream from
  // translating line endings, so lf holds the file bytes exactly.
  std::ifstream in(std::string(ZQ_FIXTURES) + "/cli/full.conf", std::ios::binary);
  ASSERT_TRUE(in) << "missing fixture cli/full.conf";
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string lf = ss.str();
  std::string crlf;
  // Builds the CRLF variant by inserting '\r' before each '\n'.
  for (char ch : lf) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  // Strips every trailing newline, not only the last one, so the final setting ends without a line
  // break.
  std::string no_final = lf;
  while (!no_final.empty() && no_final.back() == '\n') no_final.pop_back();

  const auto a = parse_config(lf);
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  // Each variant must parse and match the LF result on the sampled interface fields and on each
  // peer's fields.
  for (const std::string& variant : {crlf, no_final}) {
    const auto b = parse_config(variant);
    ASSERT_TRUE(b.has_value()) << b.error().to_string();
    EXPECT_EQ(b64(b->private_key.value), b64(a->private_key.value));
    EXPECT_EQ(b->listen_port, a->listen_port);
    EXPECT_EQ(b->addresses, a->addresses);
    EXPECT_EQ(b->post_up, a->post_up);
    ASSERT_EQ(b->peers.size(), a->peers.size());
    for (size_t i = 0; i < a->peers.size(); ++i) {
      EXPECT_EQ(b->peers[i].allowed_ips, a->peers[i].allowed_ips);
      EXPECT_EQ(b->peers[i].endpoint, a->peers[i].endpoint);
      EXPECT_EQ(b->peers[i].persistent_keepalive, a->peers[i].persistent_keepalive);
    }
  }
  // The fixture sets every field it lists.
  EXPECT_EQ(a->listen_port, 51820);
  // Fixed values confirm that the LF parse read the fixture and did not just agree with the other
  // variants on empty fields.
  EXPECT_EQ(a->mtu, 1416);
  EXPECT_EQ(a->addresses.value.size(), 2u);
  EXPECT_EQ(a->post_up, std::vector<std::string>{"logger zq up %i"});
  // The expected port list is in ascending order, which matches how the set prints after parsing.
  EXPECT_EQ(a->ports.value.to_string(), "443, 51820-51830");
  EXPECT_EQ(a->padding.value.to_string(), "16-64");
  EXPECT_EQ(a->obfuscation.value, uapi::ObfuscationMode::Auto);
  EXPECT_EQ(a->post_quantum.value, tunnel::PqMode::Respond);
  // Expects the fixture's rotation interval as 3600 seconds, in the same seconds form as the 90m →
  // 5400s case.
  EXPECT_EQ(a->port_rotation_interval.value.to_string(), "3600s");
  EXPECT_EQ(a->rotation_ready, true);
  ASSERT_EQ(a->peers.size(), 2u);
  EXPECT_TRUE(a->peers[0].header_mask);
  EXPECT_EQ(a->peers[0].persistent_keepalive.value, 25);
  // The second peer's endpoint must be a HostPort. std::get throws if it holds a SocketAddr or any
  // other alternative.
  EXPECT_EQ(std::get<HostPort>(*a->peers[1].endpoint).host, "exit.example.net");
}

}  // namespace
}  // namespace zq::cli
