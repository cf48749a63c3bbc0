// The leg URL, the extra header checks and the table of recently used leg addresses.
#include "carrier/leg_dialer.h"

#include <gtest/gtest.h>

namespace zq::carrier {
namespace {

// The texts passed in are valid addresses, so the parse result is dereferenced.
SocketAddr addr(const char* text) { return *SocketAddr::parse(text); }

// Expected values are, in order: true for wss, the host without brackets, the host with any given
// port, and the path with its query. A fragment is dropped, a missing path becomes "/", and
// everything up to the last '@' is dropped.
TEST(LegUrl, Parses) {
  const std::vector<std::pair<std::string, LegUrl>> cases = {
      {"wss://[2001:db8::1]:443/x?y#z", {true, "2001:db8::1", "[2001:db8::1]:443", "/x?y"}},
      {"ws://h?q", {false, "h", "h", "/?q"}},
      {"ws://h", {false, "h", "h", "/"}},
      {"ws://h#f", {false, "h", "h", "/"}},
      {"ws://user:secret@h:80/leg", {false, "h", "h:80", "/leg"}},
      {"ws://a@b@h:80", {false, "h", "h:80", "/"}},
      {"wss://carrier.test/c/1", {true, "carrier.test", "carrier.test", "/c/1"}},
  };
  for (const auto& [url, want] : cases) {
    auto got = parse_leg_url(url);
    ASSERT_TRUE(got) << url;
    EXPECT_EQ(*got, want) << url;
  }
}

// An empty or unclosed host, a scheme other than ws or wss, a space or line break, and a userinfo
// with no host all give the same error.
TEST(LegUrl, RefusesWithoutAHost) {
  for (const char* url : {"ws:///p", "ws://:80/", "ws://[]/", "ws://[::1/", "http://h/",
                          "ws://h/a b", "ws://h/a\r\nX: y", "ws://h:80\n/", "ws://user@"}) {
    auto got = parse_leg_url(url);
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error(),
              (IoError{IoErrorKind::InvalidInput, "carrier url is not a ws url with a host"}))
        << url;
  }
}

// A name must be non-empty and made only of token characters, as in the second check, so a space
// or colon fails. A value may hold a tab, UTF-8 bytes or nothing at all, but no newline, DEL or
// NUL.
TEST(ExtraHeader, Checks) {
  const IoError bad_name{IoErrorKind::InvalidInput, "bad extra header name"};
  const IoError bad_value{IoErrorKind::InvalidInput, "bad extra header value"};
  EXPECT_TRUE(valid_extra_header("authorization", "Bearer abc.def"));
  EXPECT_TRUE(valid_extra_header("X-Tok!#$%&'*+-.^_`|~", "a\tb"));
  EXPECT_TRUE(valid_extra_header("x", "gr\xc3\xbc\xc3\x9f"));  // UTF-8 letters
  EXPECT_TRUE(valid_extra_header("x", ""));
  EXPECT_EQ(valid_extra_header("bad name", "v").error(), bad_name);
  EXPECT_EQ(valid_extra_header("", "v").error(), bad_name);
  EXPECT_EQ(valid_extra_header("a:b", "v").error(), bad_name);
  EXPECT_EQ(valid_extra_header("x", "a\nb").error(), bad_value);
  EXPECT_EQ(valid_extra_header("x", "a\x7f").error(), bad_value);
  // The explicit length of 3 keeps the NUL inside the value.
  EXPECT_EQ(valid_extra_header("x", std::string_view("a\0b", 3)).error(), bad_value);
}

TEST(RecentLegAddrs, RedialFallsBackOnRememberedAddressesMostRecentFirst) {
  RecentLegAddrs table;
  const std::string url = "wss://carrier.test/c";
  // A single fresh address always comes back first.
  for (const char* a :
       {"127.0.0.2:443", "127.0.0.3:443", "127.0.0.4:443", "127.0.0.5:443", "127.0.0.6:443"})
    EXPECT_EQ(table.update(url, {addr(a)}, std::nullopt).front(), addr(a));
  // The resolver failed: only the four most recent remain.
  EXPECT_EQ(table.update(url, {}, std::nullopt),
            (std::vector<SocketAddr>{addr("127.0.0.6:443"), addr("127.0.0.5:443"),
                                     addr("127.0.0.4:443"), addr("127.0.0.3:443")}));
  // A fresh answer comes first, in its own order, then what is remembered.
  EXPECT_EQ(table.update(url, {addr("127.0.0.9:443"), addr("127.0.0.4:443")}, std::nullopt),
            (std::vector<SocketAddr>{addr("127.0.0.9:443"), addr("127.0.0.4:443"),
                                     addr("127.0.0.6:443"), addr("127.0.0.5:443")}));
  // Another URL text shares nothing.
  EXPECT_TRUE(table.update(url + "x", {}, std::nullopt).empty());
}

// An avoided address that is among the candidates moves to the end. Here the remembered pair still
// comes back, so the count stays at two.
TEST(RecentLegAddrs, AvoidedAddressGoesLast) {
  RecentLegAddrs table;
  const auto got =
      table.update("ws://h/", {addr("127.0.0.2:80"), addr("127.0.0.3:80")}, addr("127.0.0.2:80"));
  EXPECT_EQ(got, (std::vector<SocketAddr>{addr("127.0.0.3:80"), addr("127.0.0.2:80")}));
  // An avoided address that is no candidate is not added.
  EXPECT_EQ(table.update("ws://h/", {}, addr("127.0.0.7:80")).size(), 2u);
}

TEST(RecentLegAddrs, KeepsSixteenUrlTexts) {
  RecentLegAddrs table;
  for (int i = 0; i < 17; ++i)
    table.update("ws://h/" + std::to_string(i), {addr("127.0.0.2:80")}, std::nullopt);
  const auto entries = table.entries();
  EXPECT_EQ(entries.size(), RecentLegAddrs::kUrls);
  EXPECT_EQ(entries.front().first, "ws://h/16");
  EXPECT_EQ(entries.back().first, "ws://h/1");
}

}  // namespace
}  // namespace zq::carrier
