/*
 * Checks the hop-chain parser, the quoting used in its error messages, and the refusals of
 * run_tunnel. parse_hop_chain is driven through a FakeResolver whose lambda records every text it
 * is asked. It answers one name with two addresses, another with none, and every other text with
 * an error. Tests can therefore tell whether a lookup ran and which answer was kept. run_tunnel
 * only gets inputs that fail, and the tests then look on disk to show that the socket, the
 * interface and a marker path do not exist.
 */
#include "cli/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tunnel/key_text.h"

namespace zq::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Key texts: 32 bytes of 0x01 and of 0x02, in base64 and (the second) in hex.
constexpr const char* kKey1 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
constexpr const char* kKey2 = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
constexpr const char* kKey2Hex = "0202020202020202020202020202020202020202020202020202020202020202";

// Builds the key a hop is expected to carry, with every byte set to b; filled(2) is the key that
// kKey2 and kKey2Hex both spell.
crypto::Key filled(uint8_t b) {
  crypto::Key k{};
  k.fill(b);
  return k;
}

// A resolver that knows one name and records what it was asked.
struct FakeResolver {
  // Holds every text handed to the resolver, in call order; if it is still empty after a parse, no
  // lookup was made.
  std::vector<std::string> asked;
  // The lambda captures this, so the FakeResolver must outlive every call through it; each test
  // keeps it in scope around its parse_hop_chain call.
  HopResolver fn() {
    return [this](const std::string& text) -> tl::expected<std::vector<SocketAddr>, std::string> {
      asked.push_back(text);
      if (text == "exit.example:51820") {
        return std::vector<SocketAddr>{*SocketAddr::parse("192.0.2.7:51820"),
                                       *SocketAddr::parse("192.0.2.8:51820")};
      }
      // A name that resolves to no address, used to show that an empty answer is an error and not
      // a hop without an endpoint.
      if (text == "empty.example:1") return std::vector<SocketAddr>{};
      // This message reappears verbatim after "resolving <name>: " in the expected parse error.
      return tl::make_unexpected(std::string("Name or service not known"));
    };
  }
};

// key_byte goes through filled(); role is compared with the ChainHop values; endpoint is the
// expected to_string() text, or nullopt when the hop must have no endpoint.
struct HopWant {
  uint8_t key_byte;
  uint8_t role;
  std::optional<std::string> endpoint;
};

struct ChainCase {
  std::string text;
  std::vector<HopWant> want;
};

TEST(ParseHopChain, AcceptsItemsInOrder) {
  const std::string k1 = kKey1;
  const std::string k2 = kKey2;
  const std::string k3 = "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=";
  // Commas and blanks alone give an empty chain rather than an error; spaces around items are
  // dropped and the items keep their written order.
  const std::vector<ChainCase> cases = {
      {",", {}},
      {"", {}},
      {" , ,, ", {}},
      {k1 + "@exit", {{1, device::ChainHop::Exit, std::nullopt}}},
      {" " + k1 + "@entry@192.0.2.1:51820 , " + k2 + "@relay, " + k3 + "@exit@[2001:db8::1]:9",
       {{1, device::ChainHop::Entry, "192.0.2.1:51820"},
        {2, device::ChainHop::Relay, std::nullopt},
        {3, device::ChainHop::Exit, "[2001:db8::1]:9"}}},
      // The hex form of a key; a fourth "@" part is not looked at.
      {std::string(kKey2Hex) + "@relay@192.0.2.2:1@ignored",
       {{2, device::ChainHop::Relay, "192.0.2.2:1"}}},
      // A name is resolved and its first answer taken.
      {k1 + "@exit@exit.example:51820", {{1, device::ChainHop::Exit, "192.0.2.7:51820"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh resolver for each case, so no case sees the asked list of another.
    FakeResolver r;
    auto hops = parse_hop_chain(c.text, r.fn());
    ASSERT_TRUE(hops.has_value()) << hops.error();
    ASSERT_EQ(hops->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*hops)[i].public_key, filled(c.want[i].key_byte));
      EXPECT_EQ((*hops)[i].role, c.want[i].role);
      if (c.want[i].endpoint) {
        ASSERT_TRUE((*hops)[i].endpoint.has_value());
        // The comparison is made on text, so an IPv6 endpoint must come back bracketed, as in
        // [2001:db8::1]:9.
        EXPECT_EQ((*hops)[i].endpoint->to_string(), *c.want[i].endpoint);
      } else {
        EXPECT_FALSE((*hops)[i].endpoint.has_value());
      }
    }
  }
}

TEST(ParseHopChain, SocketAddressesNeverReachTheResolver) {
  FakeResolver r;
  auto hops = parse_hop_chain(std::string(kKey1) + "@entry@192.0.2.1:51820", r.fn());
  ASSERT_TRUE(hops.has_value());
  EXPECT_TRUE(r.asked.empty());
}

// Each expected error is a prefix; StartsWith lets the key decoder's detail after "bad key: " vary
// without breaking the case.
TEST(ParseHopChain, FirstBadItemEndsTheParse) {
  const std::string k1 = kKey1;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {k1, "hop \"" + k1 + "\" needs @entry, @relay or @exit"},
      {k1 + "@Exit", "hop \"" + k1 + "@Exit\": unknown position \"Exit\""},
      {k1 + "@", "hop \"" + k1 + "@\": unknown position \"\""},
      {"short@exit", "hop \"short@exit\": bad key: "},
      {k1 + "@exit@nowhere.invalid:1", "resolving nowhere.invalid:1: Name or service not known"},
      {k1 + "@exit@empty.example:1", "empty.example:1 resolved to nothing"},
      // The second item fails although the first reads; the item is shown with its quotes
      // escaped.
      {k1 + "@exit, x\"y", "hop \"x\\\"y\" needs @entry, @relay or @exit"},
      // A key at two positions would make a hop its own neighbour.
      {k1 + "@entry, " + k1 + "@exit", "hop \"" + k1 + "@exit\": named twice in the chain"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    FakeResolver r;
    auto hops = parse_hop_chain(text, r.fn());
    ASSERT_FALSE(hops.has_value());
    EXPECT_THAT(hops.error(), StartsWith(want));
  }
}

TEST(Quoted, EscapesWhatWouldBreakTheLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"t\tn\nr\r", "\"t\\tn\\nr\\r\""},
      {std::string("\x1b[31m", 5), "\"\\u{1b}[31m\""},
      {"", "\"\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(debug_quoted(in), want);
}

RunCommand command_for(const std::string& iface, const std::string& config) {
  RunCommand c;
  c.iface = iface;
  c.config = config;
  return c;
}

// lstat rather than stat, so a dangling symlink left at the path still counts as existing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A file that does not read or parse ends the command before any device, socket or hook exists.
TEST(RunTunnel, FileFaultsStopBeforeAnythingIsCreated) {
  const std::string dir = std::string(ZQ_FIXTURES) + "/run";
  const std::string iface = "zqrunut0";
  struct Case {
    std::string config;
    std::string want;
  };
  const std::vector<Case> cases = {
      {dir + "/missing.conf", "reading " + dir + "/missing.conf: No such file or directory"},
      {dir + "/bad_line.conf", "parsing " + dir + "/bad_line.conf: line 4: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    auto r = run_tunnel(command_for(iface, c.config));
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error(), StartsWith(c.want));
    EXPECT_FALSE(exists("/var/run/quorvelle/" + iface + ".sock"));
    EXPECT_FALSE(exists("/sys/class/net/" + iface));
    EXPECT_FALSE(exists("/tmp/zq-run-fixture-must-not-exist"));
  }
}

TEST(RunTunnel, RefusesAnInterfaceNameThatWouldEscapeItsPaths) {
  // Each of these is refused: a path climb, a shell separator, the empty name and an all-digit
  // name. The config given here would itself fail to parse, so getting the name error shows that
  // the name is checked before the file is read.
  for (const std::string bad : {"../x", "a;b", "", "0123"}) {
    SCOPED_TRACE(bad);
    auto r = run_tunnel(command_for(bad, std::string(ZQ_FIXTURES) + "/run/bad_line.conf"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), invalid_interface_name_error(bad));
  }
}

}  // namespace
}  // namespace zq::cli
