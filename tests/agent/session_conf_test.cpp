/*
 * Tests write_session_conf and the helpers around it. They cover the full text for an answer
 * without hops, the lines a market and a plan choice add or drop, which padding texts are
 * accepted, the MTU limit taken from dial memory, and reading the "# installed =" header back.
 * Answers come from session_conf_util.h, which runs the fake control plane's Python to get the
 * hops, so the cases follow whatever that fake returns. Most cases also parse the written text
 * with cli::parse_config, tying the writer to the config reader. One case compares the output byte
 * for byte with a fixture file.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/files_util.h"
#include "agent/session_conf_util.h"
#include "agent/session_files.h"
#include "base/encoding.h"
#include "cli/config_file.h"
#include "device/rotation/dial_memory.h"

namespace zq::agent {
namespace {

using test::connect_answer;
using test::fake_connect_hops;

// A fixed key, so the PrivateKey line, and with it the golden text, repeats exactly on every run.
Secret<32> session_key() {
  std::array<uint8_t, 32> k{};
  k.fill(7);
  return Secret<32>(k);
}

// The third argument to write_session_conf shows up as "FwMark = 51820" in the expected text. The
// defaults are plan choice 0, allowed set, and MTU 1420.
std::string conf_text(const service::ConnectResponse& answer,
                      const std::optional<service::Market>& market, uint32_t choice = 0,
                      bool allowed = true, uint32_t mtu = 1420) {
  return std::string(
      write_session_conf(answer, session_key(), 51820, mtu, market, choice, allowed).view());
}

// Only whole lines match. Prefixing a newline lets the first line match, and the trailing newline
// stops "PortRotationInterval = 0s" from matching a longer line. A last line without a final
// newline never matches.
bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

service::Market market_with(std::string padding, int64_t rotation, bool pq_psk = false) {
  service::Market m;
  m.padding = std::move(padding);
  m.port_rotation_secs = rotation;
  m.pq_psk = pq_psk;
  return m;
}

// An empty hops array produces no [Peer] section. With no market, PostQuantum is off and no
// Padding line appears. The Address line joins the overlay's v4 and v6 entries.
TEST(SessionConf, AnswerWithoutHopsEndsAfterTheInterface) {
  const auto text = conf_text(connect_answer("[]"), std::nullopt);
  EXPECT_EQ(text,
            "# Written by `zq up` from POST /v1/connect. Regenerated on every connect;\n"
            "# edit `desired-location` in this directory, not this file.\n"
            "[Interface]\n"
            "PrivateKey = BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=\n"
            "Address = 10.64.0.2/32, fd00:64::2/128\n"
            "MTU = 1420\n"
            "ListenPort = 0\n"
            "FwMark = 51820\n"
            "PostQuantum = off\n"
            "Obfuscation = required\n");
}

// The lines a market and a plan choice put in, or leave out.
TEST(SessionConf, MarketAndPlanLines) {
  // A single exit with psk_mode pq-v1. PostQuantum becomes require only when the market also sets
  // pq_psk.
  const std::string pq_exit =
      R"([{"role":"exit","endpoint":"203.0.113.9:51821","pubkey":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=",)"
      R"("allowed_ips":["0.0.0.0/0"],"transport":"wg","psk_mode":"pq-v1","keepalive":25}])";
  const std::string two_hops = fake_connect_hops("two_hops");
  struct Case {
    const char* name;
    std::string hops;
    std::optional<service::Market> market;
    uint32_t choice;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // Padding is written only when valid, so a reversed range, a leading blank and 65536 all drop
  // the line. With two hops, choice 2 dials the entry as transit with candidate ports, while
  // choice 1 dials the exit with the entry as its relay. The exit comment appears only in the
  // transit case.
  const std::vector<Case> cases = {
      {"padding above its end", "[]", market_with("64-32", 0), 0, {}, {"Padding = 64-32"}},
      {"padding range", "[]", market_with("32-64", 0), 0, {"Padding = 32-64"}, {}},
      {"padding size", "[]", market_with("48", 0), 0, {"Padding = 48"}, {}},
      {"padding with a blank", "[]", market_with(" 48", 0), 0, {}, {"Padding =  48"}},
      {"padding too large", "[]", market_with("65536", 0), 0, {}, {"Padding = 65536"}},
      {"no market, pq exit", pq_exit, std::nullopt, 0, {"PostQuantum = off"}, {}},
      {"market without pq", pq_exit, market_with("", 0), 0, {"PostQuantum = off"}, {}},
      {"pq market, pq exit", pq_exit, market_with("", 0, true), 0, {"PostQuantum = require"}, {}},
      {"rotation 0 on a wide transit dial",
       two_hops,
       market_with("", 0),
       2,
       {"EndpointIsTransit = true", "CandidatePorts = 51820,443,8443"},
       {"PortRotationInterval = 0s", "PortRotationInterval = off"}},
      {"rotation on a wide transit dial",
       two_hops,
       market_with("", 3600),
       2,
       {"PortRotationInterval = 3600s", "# exit = 203.0.113.9:51821",
        "# installed = hops=2 wide_dial=true transit_veto=false rotation_secs=3600"},
       {"RelayEndpoint = 198.51.100.1:51820"}},
      {"relay through the entry",
       two_hops,
       market_with("", 3600),
       1,
       {"Endpoint = 203.0.113.9:51821", "RelayEndpoint = 198.51.100.1:51820",
        "# installed = hops=2 wide_dial=true transit_veto=false rotation_secs=3600"},
       {"EndpointIsTransit = true", "# exit = 203.0.113.9:51821"}},
  };
  for (const auto& c : cases) {
    const auto text = conf_text(connect_answer(c.hops), c.market, c.choice);
    for (const auto& line : c.present) EXPECT_TRUE(has_line(text, line)) << c.name << ": " << line;
    for (const auto& line : c.absent) EXPECT_FALSE(has_line(text, line)) << c.name << ": " << line;
    // With rotation 0, no PortRotationInterval line of any value may appear. A substring search is
    // used because has_line checks only exact lines.
    if (c.market && c.market->port_rotation_secs == 0) {
      EXPECT_EQ(text.find("PortRotationInterval = 0"), std::string::npos) << c.name;
    }
    // Every written configuration must parse back, whatever market and choice produced it.
    EXPECT_TRUE(cli::parse_config(text).has_value()) << c.name << "\n" << text;
  }
}

// A valid text is a decimal from 0 to 65535, or low-high with low not above high. Leading zeros
// are allowed, but a sign, blanks, an empty side or a second dash are not. Each valid text must
// also parse as a Padding line.
TEST(SessionConf, ValidPaddingTextsAreTheOnesTheConfigurationTakes) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0", true},      {"65535", true},    {"0-0", true},    {"32-64", true},  {"007-8", true},
      {"64-32", false}, {"65536", false},   {"", false},      {"-", false},     {"1-", false},
      {"-1", false},    {"+5", false},      {"1 - 2", false}, {"1-2-3", false}, {"off", false},
      {"1,2", false},   {"0-65536", false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(valid_padding_text(text), valid) << text;
    if (valid) {
      EXPECT_TRUE(cli::parse_config("[Interface]\nPadding = " + text + "\n").has_value()) << text;
    }
  }
}

// session_mtu lowers `up` to the remembered MTU when that entry is recent. An entry from seven
// days back still applies, while an eight-day-old one does not. A larger remembered value, for
// example 1500 against 1416, never raises it. Missing or unparseable memory leaves `up` unchanged,
// and 1300 stays 1300 against 1380.
TEST(SessionConf, MtuTakesTheDaysLimitWhenSmaller) {
  const uint32_t today = 20'000;
  auto memory_with = [&](uint16_t mtu, uint32_t day) {
    device::DialMemory m;
    m.mtu = device::DialEntry{true, mtu, day};
    return device::write_dial_memory(m, today);
  };
  struct Case {
    uint32_t up;
    std::optional<std::string> memory;
    uint32_t want;
  };
  const std::vector<Case> cases = {
      {1416, memory_with(1380, today), 1380},
      {1416, "v2;good:;bad:;ho:0;mtu:1500@20000", 1416},
      {1416, memory_with(1380, today - 7), 1380},
      {1416, "v2;good:;bad:;ho:0;mtu:1380@19992", 1416},  // eight days old
      {1300, memory_with(1380, today), 1300},
      {1416, std::nullopt, 1416},
      {1416, "garbage", 1416},
  };
  for (const auto& c : cases) {
    const auto mtu = session_mtu(c.up, c.memory, today);
    EXPECT_EQ(mtu, c.want) << c.up << " " << c.memory.value_or("none");
    // The chosen MTU must also reach the written MTU line.
    EXPECT_TRUE(has_line(conf_text(connect_answer("[]"), std::nullopt, 0, true, mtu),
                         "MTU = " + std::to_string(c.want)));
  }
}

// All four keys are needed, in any order, and the header may sit after a [Peer] line or end the
// text. A wide_dial value other than "true", such as "yes", reads as false. The reader rejects
// hops above 255, a negative rotation, one too large to fit, and "#installed" without the space.
// When two header lines appear, the first one wins.
TEST(SessionConf, InstalledHeaderReadsBack) {
  struct Case {
    std::string text;
    std::optional<InstalledHeader> want;
  };
  auto header = [](uint8_t hops, bool wide, bool veto, int64_t secs) {
    InstalledHeader h;
    h.hops = hops;
    h.wide_dial = wide;
    h.transit_veto = veto;
    h.rotation.interval_secs = secs;
    return std::optional(h);
  };
  const std::vector<Case> cases = {
      {"[Peer]\n# installed = hops=2 wide_dial=true transit_veto=false rotation_secs=3600\n",
       header(2, true, false, 3600)},
      {"# installed = wide_dial=true transit_veto=false rotation_secs=3600\n", std::nullopt},
      {"# installed = rotation_secs=0 hops=1 transit_veto=true wide_dial=yes",
       header(1, false, true, 0)},
      {"# installed = hops=256 wide_dial=true transit_veto=false rotation_secs=1", std::nullopt},
      {"# installed = hops=1 wide_dial=true transit_veto=false rotation_secs=-1", std::nullopt},
      {"# installed = hops=1 wide_dial=true transit_veto=false rotation_secs=9999999999999999999",
       std::nullopt},
      {"#installed = hops=1 wide_dial=true transit_veto=false rotation_secs=1", std::nullopt},
      {"", std::nullopt},
      {"# installed = hops=1 wide_dial=true transit_veto=false rotation_secs=5\n"
       "# installed = hops=3 wide_dial=false transit_veto=false rotation_secs=6\n",
       header(1, true, false, 5)},
  };
  for (const auto& c : cases) EXPECT_EQ(read_installed_header(c.text), c.want) << c.text;
}

// A key counts only where it starts a word, so "xhops=1" is skipped in favour of "hops=2". The
// value runs up to white space, so a tab right after '=' yields an empty value, and a key with no
// '=' yields nothing.
TEST(SessionConf, InstalledHeaderValueTakesTheFirstWordOfTheKey) {
  const std::string line = "hops=3 wide_dial=true";
  EXPECT_EQ(installed_header_value(line, "hops"), "3");
  EXPECT_EQ(installed_header_value(line, "wide_dial"), "true");
  EXPECT_EQ(installed_header_value(line, "transit_veto"), std::nullopt);
  EXPECT_EQ(installed_header_value("xhops=1 hops=2", "hops"), "2");
  EXPECT_EQ(installed_header_value("hops=\thops=4", "hops"), "");
  EXPECT_EQ(installed_header_value("hops", "hops"), std::nullopt);
}

// The fake's one-exit answer, byte for byte.
TEST(SessionConf, OneExitAnswerMatchesTheGoldenFile) {
  // Any change to the writer's output for this shape must be matched in the fixture file, or this
  // test fails.
  const auto text =
      conf_text(connect_answer(fake_connect_hops("one_exit")), market_with("32-64", 3600), 0, true);
  EXPECT_EQ(text, test::slurp(std::string(ZQ_FIXTURES) + "/agent/session_one_exit.conf"));
}

// Every shape of the fake's answer reads back with the plan's peer in it.
TEST(SessionConf, FakeAnswerShapesParse) {
  // Each shape must read back as exactly one peer with the exit's key and FwMark 51820. Only the
  // carrier_via shape sets header_mask, and only choice 2 of two_hops sets transit and candidate
  // ports.
  struct Case {
    const char* shape;
    uint32_t choice;
    const char* endpoint;
    std::optional<std::string> relay;
    bool transit;
    std::optional<std::string> ports;
    bool header_mask;
  };
  const std::vector<Case> cases = {
      {"one_exit", 0, "203.0.113.9:51821", std::nullopt, false, std::nullopt, false},
      {"two_hops", 1, "203.0.113.9:51821", "198.51.100.1:51820", false, std::nullopt, false},
      {"two_hops", 2, "198.51.100.1:51820", std::nullopt, true, "51820,443,8443", false},
      {"carrier_via", 0, "203.0.113.9:51821", std::nullopt, false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    const auto text =
        conf_text(connect_answer(fake_connect_hops(c.shape)), market_with("", 3600), c.choice);
    const auto config = cli::parse_config(text);
    ASSERT_TRUE(config.has_value()) << c.shape << "\n" << text;
    ASSERT_EQ(config->peers.size(), 1u) << c.shape;
    const auto& peer = config->peers[0];
    EXPECT_EQ(base64_encode(peer.public_key.span()),
              "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=");
    EXPECT_EQ(peer.endpoint, cli::parse_endpoint(c.endpoint).value()) << c.shape;
    if (c.relay) {
      EXPECT_EQ(peer.relay_endpoint, cli::parse_endpoint(*c.relay).value()) << c.shape;
    } else {
      EXPECT_FALSE(peer.relay_endpoint.has_value()) << c.shape;
    }
    EXPECT_EQ(peer.endpoint_is_transit, c.transit) << c.shape;
    EXPECT_EQ(peer.candidate_ports.on(), c.ports.has_value()) << c.shape;
    EXPECT_EQ(peer.header_mask, c.header_mask) << c.shape;
    EXPECT_EQ(config->fwmark.value, 51820u);
    // Every shape also carries an installed header that read_installed_header accepts.
    EXPECT_TRUE(read_installed_header(text).has_value()) << c.shape;
  }
}

}  // namespace
}  // namespace zq::agent
