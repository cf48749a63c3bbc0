/*
 * Runs texts through the address, prefix and socket-address parsers from one table, each case
 * giving a form, the input and either the printed result or the expected refusal. The read helper
 * maps each form to its parser call and option and turns a refusal into "!" plus any message, so
 * one string comparison covers both outcomes. Other tests check that printed values parse back
 * equal, that IPv4 and IPv6 socket addresses compare and report their family, and loopback tests,
 * masking and prefix containment.
 */
#include "base/ip_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/socket_address.h"

namespace zq {
namespace {

// Which reading a text gets, and who reads it that way:
//   Address        a bare address (interface addresses on the command line, liveness probes)
//   Prefix         a prefix whose length may be left out (routes built in code and tests)
//   Cidr           a prefix with its length: the configuration file's Address and AllowedIPs,
//                  the UAPI server's and the reply reader's allowed_ip
//   Endpoint       the configuration file's Endpoint and the UAPI server's endpoint
//   ScopedEndpoint the reply reader's endpoint: this program's server prints scopes
enum class Form { Address, Prefix, Cidr, Endpoint, ScopedEndpoint };

struct Case {
  Form form;
  std::string text;
  std::string want;  // the printed value, or "!" followed by the error ("!" alone: refused)
};

// The address and socket-address parsers give no message here, so their refusals print as "!"
// alone; only prefix refusals carry text, from p.error().
std::string read(Form form, std::string_view text) {
  auto refused = [](const std::string& why) { return "!" + why; };
  switch (form) {
    case Form::Address: {
      auto a = IpAddress::parse(text);
      return a ? a->to_string() : refused("");
    }
    case Form::Prefix:
    case Form::Cidr: {
      auto p = IpPrefix::parse(
          text, form == Form::Cidr ? IpPrefix::Length::Required : IpPrefix::Length::Optional);
      return p ? p->to_string() : refused(p.error());
    }
    case Form::Endpoint:
    case Form::ScopedEndpoint: {
      // Numeric accepts a decimal %N inside the brackets and prints it back, dropping %0; Refused
      // turns away any %.
      auto s = SocketAddr::parse(text, form == Form::ScopedEndpoint ? SocketAddr::Zone::Numeric
                                                                    : SocketAddr::Zone::Refused);
      return s ? s->to_string() : refused("");
    }
  }
  // Reached only with a value outside the enum, which gives a result no case expects.
  return "?";
}

using namespace std::string_literals;

TEST(AddressText, EveryFormAcceptedOrRefused) {
  using F = Form;
  // Texts built with the s suffix keep their embedded NUL and what follows, which must refuse the
  // text rather than be cut off there. For Cidr, /008 and /+8 read as 8, while a minus sign, a
  // space, a second slash, 256 or an overlong number are suffix errors; 33 and 129 parse as
  // numbers but exceed 32 and 128, so they are prefix errors.
  const std::vector<Case> cases = {
      // Addresses.
      {F::Address, "192.0.2.1", "192.0.2.1"},
      {F::Address, "0.0.0.0", "0.0.0.0"},
      {F::Address, "2001:DB8:0:0::1", "2001:db8::1"},
      {F::Address, "::", "::"},
      {F::Address, "::ffff:192.0.2.1", "::ffff:192.0.2.1"},  // mapped: stays IPv6
      {F::Address, "0000:0000:0000:0000:0000:ffff:255.255.255.255", "::ffff:255.255.255.255"},
      {F::Address, "", "!"},
      {F::Address, "192.0.2", "!"},
      {F::Address, "192.0.2.256", "!"},
      {F::Address, "192.0.2.01", "!"},
      {F::Address, " 192.0.2.1", "!"},
      {F::Address, "192.0.2.1 ", "!"},
      {F::Address, "0x7f.0.0.1", "!"},
      {F::Address, "2001:db8::1::2", "!"},
      {F::Address, "fe80::1%eth0", "!"},
      {F::Address, "fe80::1%2", "!"},
      {F::Address, "[::1]", "!"},
      {F::Address, "192.0.2.1\0junk"s, "!"},
      {F::Address, "::1\0"s, "!"},
      {F::Address, std::string(46, '0'), "!"},
      // Prefixes; bits past the length are kept as written.
      {F::Prefix, "10.0.0.1/8", "10.0.0.1/8"},
      {F::Prefix, "10.0.0.1", "10.0.0.1/32"},
      {F::Prefix, "2001:db8::", "2001:db8::/128"},
      {F::Prefix, "::/0", "::/0"},
      {F::Cidr, "10.0.0.0/32", "10.0.0.0/32"},
      {F::Cidr, "10.0.0.0/008", "10.0.0.0/8"},
      {F::Cidr, "10.0.0.0/+8", "10.0.0.0/8"},  // stored configuration files carry it
      {F::Cidr, "::/128", "::/128"},
      {F::Cidr, "10.0.0.1", "!missing CIDR suffix"},
      {F::Cidr, "", "!missing CIDR suffix"},
      {F::Cidr, "10.0.0/8", "!invalid IP address"},
      {F::Cidr, "/8", "!invalid IP address"},
      {F::Cidr, "fe80::%2/64", "!invalid IP address"},
      {F::Cidr, "10.0.0.0\0/8"s, "!invalid IP address"},
      {F::Cidr, "10.0.0.0/", "!invalid CIDR suffix"},
      {F::Cidr, "10.0.0.0/+", "!invalid CIDR suffix"},
      {F::Cidr, "10.0.0.0/-8", "!invalid CIDR suffix"},
      {F::Cidr, "10.0.0.0/x", "!invalid CIDR suffix"},
      {F::Cidr, "10.0.0.0/ 8", "!invalid CIDR suffix"},
      {F::Cidr, "10.0.0.0/8/8", "!invalid CIDR suffix"},
      {F::Cidr, "10.0.0.0/256", "!invalid CIDR suffix"},
      {F::Cidr, "10.0.0.0/99999999999999999999", "!invalid CIDR suffix"},
      {F::Cidr, "10.0.0.0/33", "!invalid CIDR prefix"},
      {F::Cidr, "::/129", "!invalid CIDR prefix"},
      {F::Cidr, "::ffff:10.0.0.0/104", "::ffff:10.0.0.0/104"},
      {F::Prefix, "10.0.0.0/33", "!invalid CIDR prefix"},
      // Socket addresses.
      {F::Endpoint, "192.0.2.1:51820", "192.0.2.1:51820"},
      {F::Endpoint, "192.0.2.1:0", "192.0.2.1:0"},
      {F::Endpoint, "192.0.2.1:065535", "192.0.2.1:65535"},
      {F::Endpoint, "[2001:db8::1]:443", "[2001:db8::1]:443"},
      {F::Endpoint, "[::]:0", "[::]:0"},
      {F::Endpoint, "[::ffff:192.0.2.1]:1", "[::ffff:192.0.2.1]:1"},
      {F::Endpoint, "192.0.2.1", "!"},
      {F::Endpoint, "192.0.2.1:", "!"},
      {F::Endpoint, "192.0.2.1:65536", "!"},
      {F::Endpoint, "192.0.2.1:+80", "!"},
      {F::Endpoint, "192.0.2.1:-1", "!"},
      {F::Endpoint, "192.0.2.1: 80", "!"},
      {F::Endpoint, ":80", "!"},
      {F::Endpoint, "2001:db8::1:80", "!"},
      {F::Endpoint, "[192.0.2.1]:80", "!"},
      {F::Endpoint, "[::1]", "!"},
      {F::Endpoint, "[::1]:", "!"},
      {F::Endpoint, "[::1]:80:90", "!"},
      {F::Endpoint, "[[::1]]:80", "!"},
      {F::Endpoint, "[fe80::1%2]:51820", "!"},
      {F::Endpoint, "[fe80::1%eth0]:51820", "!"},
      {F::Endpoint, "vpn.example.net:51820", "!"},
      {F::Endpoint, "192.0.2.1\0:80"s, "!"},
      {F::ScopedEndpoint, "[fe80::1%3]:51820", "[fe80::1%3]:51820"},
      {F::ScopedEndpoint, "[fe80::1%0]:51820", "[fe80::1]:51820"},
      {F::ScopedEndpoint, "[fe80::1%4294967295]:1", "[fe80::1%4294967295]:1"},
      {F::ScopedEndpoint, "[2001:db8::1]:443", "[2001:db8::1]:443"},
      {F::ScopedEndpoint, "192.0.2.1:51820", "192.0.2.1:51820"},
      {F::ScopedEndpoint, "[fe80::1%4294967296]:1", "!"},
      {F::ScopedEndpoint, "[fe80::1%]:1", "!"},
      {F::ScopedEndpoint, "[fe80::1%eth0]:1", "!"},
      {F::ScopedEndpoint, "[fe80::1%+3]:1", "!"},
      {F::ScopedEndpoint, "[192.0.2.1%3]:1", "!"},
      {F::ScopedEndpoint, "192.0.2.1%3:1", "!"},
  };
  // The form prints as its integer so a failing case shows which reading was used.
  for (const Case& c : cases)
    EXPECT_EQ(read(c.form, c.text), c.want) << static_cast<int>(c.form) << " " << c.text;
}

TEST(AddressText, PrintedFormsReadBackEqual) {
  const SocketAddr scoped = SocketAddr::v6(*IpAddress::parse("fe80::1"), 51820, 0, 7);
  // Printing and reading back under Zone::Numeric gives an equal value, so the text form loses
  // nothing the comparison checks.
  EXPECT_EQ(SocketAddr::parse(scoped.to_string(), SocketAddr::Zone::Numeric), scoped);
  const IpPrefix p{*IpAddress::parse("2001:db8::1"), 48};
  EXPECT_EQ(IpPrefix::parse(p.to_string(), IpPrefix::Length::Required), p);
  // Building from an IPv6 address equals building with v6, and an IPv4 address gives an AF_INET
  // socket address.
  EXPECT_EQ(SocketAddr(*IpAddress::parse("::1"), 80), SocketAddr::v6(*IpAddress::parse("::1"), 80));
  EXPECT_EQ(SocketAddr(*IpAddress::parse("10.0.0.1"), 80).family(), AF_INET);
  EXPECT_EQ(SocketAddr().to_string(), "<none>");
}

TEST(AddressText, LoopbackAndMasks) {
  struct Row {
    const char* text;
    bool loopback;
    unsigned mask;
    const char* masked;
  };
  for (const Row& r :
       {Row{"127.0.0.1", true, 8, "127.0.0.0"}, Row{"127.255.9.9", true, 12, "127.240.0.0"},
        Row{"128.0.0.1", false, 0, "0.0.0.0"}, Row{"::1", true, 128, "::1"},
        Row{"::2", false, 127, "::2"}, Row{"::ffff:127.0.0.1", false, 96, "::ffff:0.0.0.0"},
        Row{"2001:db8:ffff::1", false, 36, "2001:db8:f000::"}}) {
    const IpAddress a = *IpAddress::parse(r.text);
    EXPECT_EQ(a.is_loopback(), r.loopback) << r.text;
    EXPECT_EQ(a.masked(r.mask).to_string(), r.masked) << r.text;
  }
}

TEST(AddressText, PrefixContains) {
  struct Row {
    const char* prefix;
    const char* address;
    bool inside;
  };
  for (const Row& r : {
           Row{"10.0.0.0/8", "10.255.255.255", true},
           Row{"10.0.0.0/8", "11.0.0.0", false},
           Row{"10.0.0.0/8", "9.255.255.255", false},
           Row{"10.1.2.3/8", "10.9.9.9", true},  // host bits of the prefix do not count
           Row{"0.0.0.0/0", "203.0.113.7", true},
           Row{"0.0.0.0/0", "::1", false},  // never across families
           Row{"::/0", "10.0.0.1", false},
           Row{"192.0.2.1/32", "192.0.2.1", true},
           Row{"192.0.2.1/32", "192.0.2.2", false},
           Row{"172.16.0.0/12", "172.31.255.255", true},
           Row{"172.16.0.0/12", "172.32.0.0", false},
           Row{"2001:db8::/32", "2001:db8:ffff::1", true},
           Row{"2001:db8::/32", "2001:db9::", false},
           Row{"fe80::/10", "febf::1", true},
           Row{"fe80::/10", "fec0::", false},
           Row{"::ffff:0:0/96", "::ffff:10.0.0.1", true},
       }) {
    const auto p = IpPrefix::parse(r.prefix, IpPrefix::Length::Required);
    // A row whose prefix fails to parse stops the test, naming that text.
    ASSERT_TRUE(p) << r.prefix;
    EXPECT_EQ(p->contains(*IpAddress::parse(r.address)), r.inside) << r.prefix << " " << r.address;
  }
}

}  // namespace
}  // namespace zq
