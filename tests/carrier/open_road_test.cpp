// Opening stream roads through a stand-in shim starter: the refusals by kind and by the dial
// options, the parameters a tcp and a cdn road hand the shim, the cdn thread, and the handle
// whose close stops the road's connector.
#include "carrier/open_road.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "carrier/socket_text.h"
#include "support/thread_look.h"
#include "wire/tls_config.h"

namespace zq::carrier {
namespace {

namespace rd = device::roads;
using namespace std::chrono_literals;

using zq::testing::sa;
// A 32-byte pin in base64. The refusal cases check that 31 bytes, or text that is not base64, are
// rejected.
const std::string kPin = base64_encode(std::vector<uint8_t>(32, 9));

TEST(ParseCdnUrl, HostAndPortWithFourFortyThreeByDefault) {
  struct Case {
    std::string url;
    std::optional<CdnTarget> target;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"https://cdn.example/q", CdnTarget{"cdn.example", 443}, ""},
      {"ws://cdn.example", CdnTarget{"cdn.example", 443}, ""},
      {"wss://cdn.example:8443/q?x=1", CdnTarget{"cdn.example", 8443}, ""},
      {"https://[2001:db8::1]:444/", CdnTarget{"2001:db8::1", 444}, ""},
      {"https://[2001:db8::1]/", CdnTarget{"2001:db8::1", 443}, ""},
      {"https://user:pw@cdn.example/", CdnTarget{"cdn.example", 443}, ""},
      {"cdn.example/q", std::nullopt, "cdn road: not a URL"},
      {"://cdn.example/", std::nullopt, "cdn road: not a URL"},
      {"https://cdn.example:99999/", std::nullopt, "cdn road: not a URL"},
      {"https://cdn.example:x/", std::nullopt, "cdn road: not a URL"},
      {"https://cdn example/", std::nullopt, "cdn road: not a URL"},
      {"https://[cdn.example]/", std::nullopt, "cdn road: not a URL"},
      {"https://2001:db8::1/", std::nullopt, "cdn road: not a URL"},
      {"https://a:b:1/", std::nullopt, "cdn road: not a URL"},
      {"https:///q", std::nullopt, "cdn road: no host"},
      {"https://:443/", std::nullopt, "cdn road: no host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = parse_cdn_url(c.url);
    if (c.target) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, *c.target);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), (IoError{IoErrorKind::InvalidInput, c.error}));
    }
  }
}

TEST(TcpRoad, UrlAndTicketHeader) {
  // IPv6 addresses get brackets, and the URL always ends with "/".
  EXPECT_EQ(tcp_road_url(sa("192.0.2.1:443")), "wss://192.0.2.1:443/");
  EXPECT_EQ(tcp_road_url(sa("[2001:db8::1]:8443")), "wss://[2001:db8::1]:8443/");

  RoadDialOptions d;
  // Having no ticket at all is PermissionDenied. An empty ticket is InvalidInput instead, as the
  // next case shows.
  auto none = tcp_ticket_header(d);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), (IoError{IoErrorKind::PermissionDenied, "no ticket for a tcp road"}));
  d.ticket = SecretText("");
  Secret<32> key;
  key.array().fill(0xfb);
  d.ticket_key = key;
  auto empty = tcp_ticket_header(d);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(),
            (IoError{IoErrorKind::InvalidInput, "tcp road: pin or ticket unusable"}));
  // A ticket of bytes that are not UTF-8 is still accepted. The value is "Ticket ", then the
  // base64url ticket, a dot and the base64url key.
  d.ticket = SecretText("t\xff\xfe");
  auto h = tcp_ticket_header(d);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->name, "authorization");
  EXPECT_EQ(h->value.view(), "Ticket dP_-." + base64url_encode(std::vector<uint8_t>(32, 0xfb)));
  // Printing the header shows its name only and hides the value.
  EXPECT_EQ(h->debug_string(), "authorization: <redacted>");

  // The name check ignores case but must match the whole name: no prefix or suffix matches.
  for (const auto& [name, is] :
       std::vector<std::pair<std::string, bool>>{{"Authorization", true},
                                                 {"AUTHORIZATION", true},
                                                 {"authorization", true},
                                                 {"X-Authorization", false},
                                                 {"authorizatio", false}})
    EXPECT_EQ(is_authorization_header(ExtraHeader{name, SecretText("v")}), is) << name;
}

TEST(ShimParamsDebug, ShowsNoCredential) {
  ShimParams p;
  p.extra_header = ExtraHeader{"authorization", SecretText("Ticket dGlja2V0.a2V5")};
  p.candidates = {sa("192.0.2.1:443"), sa("[2001:db8::1]:443")};
  p.tunnel_addr = sa("127.0.0.1:51820");
  struct Case {
    std::string url, shown;
  };
  for (const auto& c : std::vector<Case>{
           {"wss://192.0.2.1:443/", "url: wss://192.0.2.1:443/,"},
           {"wss://user:pw@cdn.example/q@x", "url: wss://<redacted>@cdn.example/q@x,"},
           {"wss://cdn.example/a@b", "url: wss://cdn.example/a@b,"},
       }) {
    p.url = c.url;
    const std::string printed = shim_params_debug(p);
    EXPECT_NE(printed.find(c.shown), std::string::npos) << printed;
    EXPECT_EQ(printed.find("pw"), std::string::npos) << printed;
    // Neither the URL password nor the ticket header's encoded content may appear in the printed
    // text.
    EXPECT_EQ(printed.find("dGlja2V0"), std::string::npos) << printed;
    EXPECT_NE(printed.find("candidates: [192.0.2.1:443, [2001:db8::1]:443]"), std::string::npos)
        << printed;
  }
  // The RoadRecord debug string shows only whether each callback or option is set. Here only ready
  // is set.
  RoadRecord r;
  r.device_addr = sa("127.0.0.1:51820");
  r.ready = [] {};
  EXPECT_EQ(r.debug_string(),
            "RoadRecord { device: 127.0.0.1:51820, connector: false, ready: true, extra: false }");
}

// Held by the test and the fake shim together. The test can see close() after the handle has been
// moved into a RoadOpened command.
struct ShimView {
  std::atomic<bool> closed{false};
};
// A road handle with fixed answers. close() is the only call with an effect, and it sets the
// shared flag.
struct FakeShim : RoadHandle {
  explicit FakeShim(std::shared_ptr<ShimView> v) : view(std::move(v)) {}
  uint8_t status() const override { return 0; }
  SocketAddr loopback_addr() const override { return sa("127.0.0.1:40000"); }
  void start() override {}
  std::optional<SocketAddr> tunnel_addr() const override { return std::nullopt; }
  std::optional<std::pair<uint8_t, IoErrorKind>> failure() const override { return std::nullopt; }
  uint8_t peer_family() const override { return 2; }
  void close() override { view->closed = true; }
  std::shared_ptr<ShimView> view;
};

class Opening : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = std::make_shared<RoadDialOptions>();
    d->ticket = SecretText("ticket");
    d->ticket_key = Secret<32>();
    d->tls = wire::client_tls_config(wire::TlsOptions{}, true);
    // The hook always refuses and counts its calls, so a connector can never succeed. The test can
    // then tell how many times it tried.
    d->tcp_connect_hook = [this](const std::vector<SocketAddr>&,
                                 std::chrono::milliseconds) -> tl::expected<UniqueFd, IoError> {
      ++hook_calls;
      return tl::make_unexpected(IoError{IoErrorKind::ConnectionRefused, "refused"});
    };
    // Runs on whatever thread resolves. It records the name, port and calling thread under mu,
    // fails for "gone.example", and otherwise returns one address at the asked port.
    d->resolve_hook = [this](const std::string& host,
                             uint16_t port) -> tl::expected<std::vector<SocketAddr>, IoError> {
      std::lock_guard g(mu);
      resolved.emplace_back(host, port);
      resolver_thread = zq::testing::current_thread_look();
      if (host == "gone.example") return tl::make_unexpected(IoError{IoErrorKind::NotFound, "nx"});
      return std::vector<SocketAddr>{sa("192.0.2.80:" + std::to_string(port))};
    };
    dial = d;
  }
  OpenContext context() { return OpenContext{dial, cache, sa("127.0.0.1:51820"), channel.sender}; }
  // The starter records each ShimParams under mu and fails with AddrInUse when fail_start is set.
  // Otherwise it returns a FakeShim that shares `shim`. The thread spawner can be swapped to test
  // a spawn failure.
  StreamRoadOpener opener(ThreadSpawner spawn = spawn_named_thread) {
    return StreamRoadOpener(
        [this](ShimParams p) -> tl::expected<std::unique_ptr<RoadHandle>, IoError> {
          std::lock_guard g(mu);
          params.push_back(std::move(p));
          if (fail_start) return tl::make_unexpected(IoError{IoErrorKind::AddrInUse, "bind"});
          return std::make_unique<FakeShim>(shim);
        },
        std::move(spawn));
  }
  // Waits up to 5 s. On a timeout or another command, it returns an empty RoadOpened so the test
  // fails on expectations instead of crashing.
  RoadOpened next_opened() {
    auto r = channel.receiver.recv_until(std::chrono::steady_clock::now() + 5s);
    EXPECT_EQ(r.status, RecvStatus::Command);
    if (r.status != RecvStatus::Command || !std::holds_alternative<RoadOpened>(*r.command))
      return RoadOpened{};
    return std::move(std::get<RoadOpened>(*r.command));
  }

  // Guards params, resolved and resolver_thread, which the starter and resolve hook may write from
  // the cdn thread.
  std::mutex mu;
  std::vector<ShimParams> params;
  std::vector<std::pair<std::string, uint16_t>> resolved;
  zq::testing::ThreadLook resolver_thread;
  std::atomic<int> hook_calls{0};
  bool fail_start = false;
  std::shared_ptr<ShimView> shim = std::make_shared<ShimView>();
  std::shared_ptr<RoadDialOptions> dial;
  std::shared_ptr<CdnAddressCache> cache = std::make_shared<CdnAddressCache>();
  CommandChannel channel = CommandChannel::make();
};

TEST_F(Opening, RefusalsByKindAndDialOptions) {
  struct Case {
    const char* name;
    rd::HopEndpoint row;
    std::function<void(RoadDialOptions&)> tweak;
    IoError error;
  };
  const std::vector<Case> cases = {
      {"udp",
       {rd::UdpWire{sa("192.0.2.1:1")}},
       {},
       {IoErrorKind::Unsupported, "not a stream road"}},
      {"transit",
       {rd::TransitWire{sa("192.0.2.1:1")}},
       {},
       {IoErrorKind::Unsupported, "not a stream road"}},
      {"meet", {rd::MeetWire{}}, {}, {IoErrorKind::Unsupported, "meet roads arrive with QB7"}},
      {"tcp without a ticket",
       {rd::TcpWire{sa("192.0.2.1:443"), kPin}},
       [](RoadDialOptions& d) { d.ticket.reset(); },
       {IoErrorKind::PermissionDenied, "no ticket for a tcp road"}},
      {"tcp with an empty ticket",
       {rd::TcpWire{sa("192.0.2.1:443"), kPin}},
       [](RoadDialOptions& d) { d.ticket = SecretText(""); },
       {IoErrorKind::InvalidInput, "tcp road: pin or ticket unusable"}},
      {"tcp with a 31-byte pin",
       {rd::TcpWire{sa("192.0.2.1:443"), base64_encode(std::vector<uint8_t>(31, 1))}},
       {},
       {IoErrorKind::InvalidInput, "tcp road: pin or ticket unusable"}},
      {"tcp with a pin that is not base64",
       {rd::TcpWire{sa("192.0.2.1:443"), "not base64"}},
       {},
       {IoErrorKind::InvalidInput, "tcp road: pin or ticket unusable"}},
      {"cdn that is not a URL",
       {rd::CdnWire{"cdn.example"}},
       {},
       {IoErrorKind::InvalidInput, "cdn road: not a URL"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case dials with its own copy of the options, so a tweak does not carry over to later
    // cases.
    auto d = std::make_shared<RoadDialOptions>(*dial);
    if (c.tweak) c.tweak(*d);
    OpenContext ctx = context();
    ctx.dial = d;
    auto r = opener().open(c.row, 3, ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // Refusals come back from open() itself. No shim is started and no command reaches the channel.
  EXPECT_TRUE(params.empty());
  EXPECT_EQ(channel.receiver.try_recv().status, RecvStatus::TimedOut);
}

TEST_F(Opening, ATcpRoadHandsTheShimAPinnedWssLegWithTheTicket) {
  auto o = opener();
  ASSERT_TRUE(o.open({rd::TcpWire{sa("[2001:db8::5]:443"), kPin}}, 4, context()));
  ASSERT_EQ(params.size(), 1u);
  const ShimParams& p = params[0];
  EXPECT_EQ(p.url, "wss://[2001:db8::5]:443/");
  EXPECT_EQ(p.candidates, std::vector<SocketAddr>{sa("[2001:db8::5]:443")});
  // A tcp road's resolver returns the fixed address without looking anything up.
  EXPECT_EQ(p.resolver().value(), std::vector<SocketAddr>{sa("[2001:db8::5]:443")});
  ASSERT_TRUE(p.extra_header);
  EXPECT_EQ(p.extra_header->value.view(),
            "Ticket " + base64url_encode(std::vector<uint8_t>{'t', 'i', 'c', 'k', 'e', 't'}) + "." +
                base64url_encode(std::vector<uint8_t>(32, 0)));
  ASSERT_TRUE(p.tls);
  // TLS 1.2 to 1.3 without SNI, since the road is dialed by IP address.
  EXPECT_EQ(p.tls->min_version, wire::kTls12);
  EXPECT_EQ(p.tls->max_version, wire::kTls13);
  EXPECT_FALSE(p.tls->send_sni);
  EXPECT_EQ(p.tunnel_addr, sa("127.0.0.1:51820"));
  EXPECT_EQ(p.listen_addr, sa("127.0.0.1:0"));
  EXPECT_EQ(p.idle_timeout_ms, 45000u);
  EXPECT_EQ(p.flush_window_ms, 500u);
  EXPECT_EQ(p.queue_cap, 262144u);
  EXPECT_EQ(p.leg_limit_mode, 1);
  EXPECT_EQ(p.leg_limit, 2);
  EXPECT_FALSE(p.extra_callback);
  const std::string printed = shim_params_debug(p);
  EXPECT_NE(printed.find("extra_header: authorization: <redacted>"), std::string::npos) << printed;
  EXPECT_EQ(printed.find(base64url_encode(std::vector<uint8_t>{'t', 'i', 'c', 'k', 'e', 't'})),
            std::string::npos)
      << printed;
  EXPECT_EQ(printed.find("Ticket"), std::string::npos) << printed;

  // open() reports success at once. The handle arrives afterwards as a RoadOpened command with the
  // road id.
  RoadOpened opened = next_opened();
  EXPECT_EQ(opened.road_id, 4u);
  auto* handle = std::get_if<std::unique_ptr<RoadHandle>>(&opened.result);
  ASSERT_TRUE(handle && *handle);
  // Calling the ready callback sends RoadReady for the same road.
  p.ready();
  auto ready = channel.receiver.try_recv();
  ASSERT_EQ(ready.status, RecvStatus::Command);
  EXPECT_EQ(std::get<RoadReady>(*ready.command).road_id, 4u);

  // The connector dials until the road is closed, then says so without calling the hook.
  // With no time at all only its background attempt calls the hook, once.
  EXPECT_FALSE(p.connector({sa("127.0.0.1:1")}, 0));
  // Polls the hook count for up to about a second, in 2 ms steps.
  for (int i = 0; i < 500 && hook_calls.load() == 0; ++i) std::this_thread::sleep_for(2ms);
  const int calls = hook_calls.load();
  EXPECT_EQ(calls, 1);
  (*handle)->close();
  EXPECT_TRUE(shim->closed);
  auto after = p.connector({sa("127.0.0.1:1")}, 1000);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), (IoError{IoErrorKind::Interrupted, "road closed"}));
  EXPECT_EQ(hook_calls.load(), calls);
}

TEST_F(Opening, AShimThatDoesNotStartIsAnOpenError) {
  fail_start = true;
  // open() succeeds here. The starter's failure arrives later as an IoError in RoadOpened.
  ASSERT_TRUE(opener().open({rd::TcpWire{sa("192.0.2.1:443"), kPin}}, 1, context()));
  RoadOpened opened = next_opened();
  ASSERT_TRUE(std::holds_alternative<IoError>(opened.result));
  EXPECT_EQ(std::get<IoError>(opened.result).kind, IoErrorKind::AddrInUse);
}

TEST_F(Opening, ACdnRoadResolvesOnItsOwnThreadWithPortFourFortyThree) {
  // A header that is not Authorization passes through to a cdn road.
  dial->extra_header = ExtraHeader{"X-Front", SecretText("v")};
  ASSERT_TRUE(opener().open({rd::CdnWire{"ws://cdn.example/q"}}, 2, context()));
  RoadOpened opened = next_opened();
  EXPECT_EQ(opened.road_id, 2u);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<RoadHandle>>(opened.result));
  std::lock_guard g(mu);
  // The URL has no port, so resolution uses 443. It runs on a named thread with the cdn stack
  // size.
  EXPECT_EQ(resolved, (std::vector<std::pair<std::string, uint16_t>>{{"cdn.example", 443}}));
  zq::testing::expect_thread(resolver_thread, "quor-qlink-cdn", kCdnStackBytes);
  ASSERT_EQ(params.size(), 1u);
  const ShimParams& p = params[0];
  EXPECT_EQ(p.url, "ws://cdn.example/q");
  EXPECT_EQ(p.candidates, std::vector<SocketAddr>{sa("192.0.2.80:443")});
  // The cdn road uses the dial options' TLS configuration unchanged.
  EXPECT_EQ(p.tls, dial->tls);
  ASSERT_TRUE(p.extra_header);
  EXPECT_EQ(p.extra_header->name, "X-Front");
  // The resolved addresses are cached under the host and port.
  EXPECT_EQ(cache->addresses.at({"cdn.example", 443}), p.candidates);
}

TEST_F(Opening, CdnFailuresArriveAsOpenErrorsOrRefusals) {
  struct Case {
    const char* name;
    std::string url;
    std::optional<ExtraHeader> header;
    IoError error;
  };
  const std::vector<Case> cases = {
      {"no name", "https://gone.example/", std::nullopt, {IoErrorKind::NotFound, "nx"}},
      {"an Authorization header",
       "https://cdn.example/",
       ExtraHeader{"AuThOrIzAtIoN", SecretText("x")},
       {IoErrorKind::InvalidInput, "no Authorization header on a cdn road"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Changes the shared options in place, so the setting lasts into the tcp case below.
    dial->extra_header = c.header;
    ASSERT_TRUE(opener().open({rd::CdnWire{c.url}}, 6, context()));
    RoadOpened opened = next_opened();
    ASSERT_TRUE(std::holds_alternative<IoError>(opened.result));
    EXPECT_EQ(std::get<IoError>(opened.result), c.error);
  }
  // A tcp road opens with the same header all the same: its own replaces it.
  ASSERT_TRUE(opener().open({rd::TcpWire{sa("192.0.2.1:443"), kPin}}, 1, context()));
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<RoadHandle>>(next_opened().result));
  std::lock_guard g(mu);
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params[0].extra_header->name, "authorization");

  // A spawner that cannot make a thread makes open() itself fail with the spawn error, rather than
  // a later RoadOpened.
  auto refused = opener([](std::string, size_t, std::function<void()>) {
                   return tl::expected<NamedThread, IoError>(
                       tl::unexpect, IoError{IoErrorKind::WouldBlock, "no threads"});
                 }).open({rd::CdnWire{"https://cdn.example/"}}, 7, context());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IoErrorKind::WouldBlock);
}

}  // namespace
}  // namespace zq::carrier
