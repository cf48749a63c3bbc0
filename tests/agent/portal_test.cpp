/*
 * Tests the LAN portal's HTTP service end to end. Each fixture test binds a loopback listener,
 * hands a duplicate of it to a LocalServer that runs portal_service over one shared PortalContext,
 * and speaks raw HTTP/1.1 over fresh sockets. The helpers exchange, get and post send a request
 * whole and read until the server closes; status_of and body_of then split the answer. Tests
 * change the context's flags, facts or deadlines between requests, and restart the server when a
 * value is read only when the service is made. The tests outside the fixture call peer admission,
 * host parsing and the accept-time judgement directly, with no server.
 */
#include "agent/portal.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "agent/files_util.h"
#include "agent/state_files.h"

namespace zq::agent {
namespace {

using namespace std::chrono_literals;
using test::put;
using test::slurp;

// A portal on 127.0.0.1 with a temporary state directory, served by the real accept loop.
class Portal : public ::testing::Test {
 protected:
  // The directory is named by process id and test name, so parallel runs and different tests never
  // share state files. It is removed before it is created, so leftovers from a crashed run cannot
  // leak into this one.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("zq_portal_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // The three rows are what the /exit tests lean on: fra is free and live, par is free but not
    // live, and tyo needs the premium tier while the account is "pro".
    ctx_ = std::make_shared<PortalContext>();
    ctx_->status = std::make_shared<StatusRecord>();
    ctx_->state_dir = dir_.string();
    ctx_->flags = SettingsFlags{};
    auto& f = ctx_->status->facts;
    f.page_url = "http://192.168.88.1:8080/";
    f.tier = "pro";
    f.rows = {{"fra", "Frankfurt", "DE", "free", true},
              {"par", "Paris", "FR", "free", false},
              {"tyo", "Tokyo", "JP", "premium", true}};
    // The address has a zero port after value-initialisation, so the kernel picks a free one;
    // getsockname reads it back into port_, which connect_client dials.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener_, 128), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    start();
  }
  // The context's bounds are taken when the service is made: a test that changes them starts
  // the server again.
  void start() {
    server_ = std::make_unique<LocalServer>("zq-portal-test", "zq::portal");
    ASSERT_TRUE(server_->start());
    // The listen call takes ownership of a duplicate, so the original listener_ survives a stop()
    // and can be duplicated again by a later start(); TearDown closes the original.
    int fd = ::dup(listener_);
    server_->listen(server_->add_service(portal_service(ctx_)), UniqueFd(fd));
  }
  void TearDown() override {
    // The server stops before the listener closes and the directory goes, so no request is
    // mid-flight on removed files.
    server_->stop();
    ::close(listener_);
    std::filesystem::remove_all(dir_);
  }
  // Tests poll this count to see when the server has registered accepted or closed connections.
  size_t open() const { return server_->open_connections(); }

  int connect_client() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    // The five-second receive timeout bounds read_all: if the server never closes, recv fails and
    // the loop ends instead of hanging the test.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }

  // Reads until recv returns 0 (server closed) or fails, so an answer counts as complete only once
  // the server has closed the connection.
  static std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  // Sends `raw` whole and answers everything the server writes until it closes.
  std::string exchange(const std::string& raw) {
    int fd = connect_client();
    // MSG_NOSIGNAL turns a write to a connection the server already closed into an error return
    // instead of a SIGPIPE that would kill the test process.
    EXPECT_EQ(::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL), static_cast<ssize_t>(raw.size()));
    std::string out = read_all(fd);
    ::close(fd);
    return out;
  }

  // The default Host matches the host in page_url, so requests pass the Host check unless a test
  // overrides it.
  std::string get(const std::string& path, const std::string& host = "192.168.88.1:8080") {
    return exchange("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  }

  std::string post(const std::string& path, const std::string& body,
                   const std::string& extra = "Content-Type: application/json\r\n") {
    // Content-Length always matches body.size(); the extra headers, JSON by default, come before
    // it.
    return exchange("POST " + path + " HTTP/1.1\r\nHost: 192.168.88.1:8080\r\n" + extra +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  std::string file(const char* name) { return slurp((dir_ / name).string()); }

  std::filesystem::path dir_;
  std::shared_ptr<PortalContext> ctx_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::unique_ptr<LocalServer> server_;
};

// Returns 0 when the answer does not open with a status line, as when the connection is dropped
// with no answer. Otherwise it takes the three digits at offset 9: "HTTP/1.1 421 ..." gives 421.
int status_of(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 ", 0) != 0) return 0;
  return std::stoi(answer.substr(9, 3));
}

// The body is whatever follows the first blank line; no head terminator gives an empty body.
std::string body_of(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// Loopback, the private ranges and link-local are admitted, while 100.64/10, 198.18/15, public and
// unspecified addresses are not. IPv4-mapped IPv6 follows its IPv4 address, and native IPv6,
// including ::1, fe80::1 and the form without ffff, is refused.
TEST(PortalPeer, OnlyLanPeersAreAdmitted) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.254.1", true},
      {"172.15.255.255", false},
      {"172.32.0.1", false},
      {"192.168.88.2", true},
      {"192.169.0.1", false},
      {"169.254.7.7", true},
      {"100.64.0.1", false},
      {"100.127.255.254", false},
      {"198.18.0.2", false},
      {"8.8.8.8", false},
      {"0.0.0.0", false},
      {"::ffff:192.168.1.1", true},
      {"::ffff:8.8.8.8", false},
      {"::ffff:100.64.0.1", false},
      {"::1", false},
      {"fe80::1", false},
      {"::c0a8:101", false},
  };
  for (const auto& [text, want] : cases) {
    auto ip = IpAddress::parse(text);
    ASSERT_TRUE(ip) << text;
    EXPECT_EQ(portal_peer_admitted(*ip), want) << text;
  }
}

TEST(PortalHost, HostWithoutPort) {
  EXPECT_EQ(host_without_port("192.168.88.1:80"), "192.168.88.1");
  EXPECT_EQ(host_without_port("[fe80::1]:8080"), "[fe80::1]");
  EXPECT_EQ(host_without_port("10.0.0.1"), "10.0.0.1");
}

// The port must be decimal in 0 to 65535, and leading zeros are allowed ("000080"). Brackets are
// for IPv6 only, an unbracketed IPv6 host is refused, and so is a missing Host header.
TEST_F(Portal, HostHeaderMustBeAnIpLiteralWithAValidPort) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"192.168.88.1:80", 200}, {"[fe80::1]:8080", 200}, {"192.168.88.1", 200},
      {"[::1]", 200},           {"10.0.0.1:65535", 200}, {"10.0.0.1:0", 200},
      {"router.lan", 421},      {"router.lan:80", 421},  {"10.0.0.1:", 421},
      {"10.0.0.1:65536", 421},  {"10.0.0.1:8a", 421},    {"10.0.0.1:-1", 421},
      {"10.0.0.1:000080", 200}, {"[1.2.3.4]:80", 421},   {"[fe80::1", 421},
      {"fe80::1", 421},         {"[fe80::1]x", 421},     {"", 421},
      {"10.0.0", 421},          {"1.2.3.4.5", 421},
  };
  for (const auto& [host, want] : cases) {
    std::string answer = get("/status", host);
    EXPECT_EQ(status_of(answer), want) << "Host: " << host;
    if (want == 421) {
      EXPECT_EQ(body_of(answer), R"({"ok":false,"error":"bad_host"})") << host;
    }
  }
  EXPECT_EQ(status_of(exchange("GET /status HTTP/1.1\r\n\r\n")), 421);
}

// Origin is judged before Content-Type ("origin beats type"). Same origin means the same host
// whatever the port. The media type before ';' is compared without regard to case, and when
// Content-Type repeats, the last line counts.
TEST_F(Portal, PostChecksInOrder) {
  struct Case {
    const char* name;
    std::string headers;
    std::string body;
    int want;
    const char* word;
  };
  const std::string json = "Content-Type: application/json\r\n";
  const std::vector<Case> cases = {
      {"same origin, other port", "Origin: http://192.168.88.1:8080\r\n" + json, "{}", 200, ""},
      {"same origin, no port", "Origin: http://192.168.88.1\r\n" + json, "{}", 200, ""},
      {"no origin", json, "{}", 200, ""},
      {"foreign origin", "Origin: http://evil.example\r\n" + json, "{}", 403, "bad_origin"},
      {"rebinding origin", "Origin: http://192.168.88.2:8080\r\n" + json, "{}", 403, "bad_origin"},
      {"null origin", "Origin: null\r\n" + json, "{}", 403, "bad_origin"},
      {"origin beats type", "Origin: http://x.example\r\nContent-Type: text/plain\r\n", "{}", 403,
       "bad_origin"},
      {"text/plain", "Content-Type: text/plain\r\n", "{}", 415, "bad_content_type"},
      {"no type", "", "{}", 415, "bad_content_type"},
      {"json prefix only", "Content-Type: application/jsonx\r\n", "{}", 415, "bad_content_type"},
      {"mixed case with charset", "Content-Type: Application/JSON; charset=utf-8\r\n", "{}", 200,
       ""},
      {"later line wins", "Content-Type: text/plain\r\n" + json, "{}", 200, ""},
  };
  for (const auto& c : cases) {
    std::string answer = post("/settings", c.body, c.headers);
    EXPECT_EQ(status_of(answer), c.want) << c.name;
    if (*c.word) {
      EXPECT_EQ(body_of(answer), std::string(R"({"ok":false,"error":")") + c.word + "\"}")
          << c.name;
    }
  }
}

// No body bytes are ever sent and read_all waits for the close, so a 413 here proves the server
// answers from the declared length alone. The second request carries exactly 1024 bytes: 16 of
// JSON and 1008 spaces.
TEST_F(Portal, OversizedBodyIsRefusedBeforeItIsSent) {
  // Only the head goes out: the answer must come without the body.
  std::string answer = exchange(
      "POST /settings HTTP/1.1\r\nHost: 192.168.88.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 1025\r\n\r\n");
  EXPECT_EQ(status_of(answer), 413);
  EXPECT_EQ(body_of(answer), R"({"ok":false,"error":"too_large"})");
  // 1024 is still read.
  std::string body = R"({"hops":"three"})" + std::string(1024 - 16, ' ');
  EXPECT_EQ(status_of(post("/settings", body)), 200);
}

// The existing comment and key are kept and the new key is appended, with "three" stored as
// always_three. The answer is the whole settings view with keys in sorted order, and a later GET
// returns the same document.
TEST_F(Portal, PostSettingsChangesZqConf) {
  put((dir_ / "zq.conf").string(), "# mine\nPortRotation = off\n");
  std::string answer = post("/settings", R"({"hops":"three"})");
  ASSERT_EQ(status_of(answer), 200) << answer;
  EXPECT_EQ(body_of(answer),
            R"({"auto_switch":true,"hops":"always_three","network_aware":true,"ok":true,)"
            R"("remote_available":true,"remote_location":true,"rotation":"off"})");
  EXPECT_EQ(file("zq.conf"), "# mine\nPortRotation = off\nHops = always_three\n");
  EXPECT_NE(answer.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(answer.find("Cache-Control: no-store\r\n"), std::string::npos);
  EXPECT_EQ(body_of(get("/settings")), body_of(answer));
}

// Unknown keys, duplicate keys, wrong types, trailing text, non-objects, empty bodies and unknown
// values all give 400, and none of them creates zq.conf.
TEST_F(Portal, PostSettingsRefusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"dns":"quad9"})", "bad_request"},
      {R"({"hops":"three","x":1})", "bad_request"},
      {R"({"hops":"three","hops":"single"})", "bad_request"},
      {R"({"hops":3})", "bad_request"},
      {R"({"auto_switch":"yes"})", "bad_request"},
      {R"({"hops":"three"} x)", "bad_request"},
      {R"(["hops"])", "bad_request"},
      {"not json", "bad_request"},
      {"", "bad_request"},
      {R"({"hops":"four"})", "bad_request"},
      {R"({"rotation":"sometimes"})", "bad_request"},
  };
  for (const auto& [body, word] : cases) {
    std::string answer = post("/settings", body);
    EXPECT_EQ(status_of(answer), 400) << body;
    EXPECT_EQ(body_of(answer), R"({"ok":false,"error":")" + word + "\"}") << body;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "zq.conf"));
  // Nulls change nothing, and remote_location cannot be turned on against the command line.
  EXPECT_EQ(status_of(post("/settings", R"({"hops":null,"dns":null})")), 200);
  // With the flag off, asking to turn remote_location on is a conflict (409), not a bad request.
  ctx_->flags.remote_location = false;
  std::string answer = post("/settings", R"({"remote_location":true})");
  EXPECT_EQ(status_of(answer), 409);
  EXPECT_EQ(body_of(answer), R"({"ok":false,"error":"not_available"})");
}

// With no zq.conf the view shows single and automatic, and the first post creates zq.conf holding
// only the one changed line.
TEST_F(Portal, SettingsWorkWithoutAContract) {
  // The context holds no contract at all: the view comes from the flags and zq.conf alone.
  ctx_->flags = SettingsFlags{true, true, false};
  EXPECT_EQ(body_of(get("/settings")),
            R"({"auto_switch":false,"hops":"single","network_aware":false,"ok":true,)"
            R"("remote_available":false,"remote_location":false,"rotation":"automatic"})");
  EXPECT_EQ(status_of(post("/settings", R"({"rotation":"off"})")), 200);
  EXPECT_EQ(file("zq.conf"), "PortRotation = off\n");
}

// The desired-location file is written with mode 0600. Refusals here use a plain
// {"error":sentence} body without "ok", and each leaves the file as it was.
TEST_F(Portal, PostExit) {
  std::string answer = post("/exit", R"({"location":"smart"})");
  EXPECT_EQ(status_of(answer), 200);
  EXPECT_EQ(body_of(answer), R"({"ok":true})");
  EXPECT_EQ(file("desired-location"), "smart");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "desired-location").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(status_of(post("/exit", R"({"location":"fra"})")), 200);
  EXPECT_EQ(file("desired-location"), "fra");

  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"location":"lon"})", "unknown location"},
      {R"({"location":7})", "unknown location"},
      {"not json", "unknown location"},
      {R"({"location":"par"})", "that location is not live"},
      {R"({"location":"tyo"})", "that location needs a higher plan"},
  };
  for (const auto& [body, sentence] : refused) {
    answer = post("/exit", body);
    EXPECT_EQ(status_of(answer), 400) << body;
    EXPECT_EQ(body_of(answer), R"({"error":")" + sentence + "\"}") << body;
  }
  EXPECT_EQ(file("desired-location"), "fra");

  // A pinned exit refuses any change with 409 and leaves the file alone.
  ctx_->status->facts.pinned = "fra";
  answer = post("/exit", R"({"location":"smart"})");
  EXPECT_EQ(status_of(answer), 409);
  EXPECT_EQ(body_of(answer),
            R"({"error":"the exit is pinned by --location on the container's cmd"})");
  EXPECT_EQ(file("desired-location"), "fra");
}

// Routing needs the exact method and path case: HEAD, lowercase get, PUT, an unknown path and
// /Status all get the same plain-text 404. A query string does not affect routing.
TEST_F(Portal, RoutesAndMethods) {
  std::string page = get("/");
  EXPECT_EQ(status_of(page), 200);
  EXPECT_NE(page.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(page.find("<title>Quorvelle — this router</title>"), std::string::npos);
  for (const auto& raw :
       {"HEAD / HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n", "GET /nope HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n",
        "GET /Status HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n",
        "PUT /settings HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n",
        "get /status HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n"}) {
    std::string answer = exchange(raw);
    EXPECT_EQ(status_of(answer), 404) << raw;
    EXPECT_EQ(body_of(answer), "not found\n") << raw;
    EXPECT_NE(answer.find("Content-Type: text/plain\r\n"), std::string::npos) << raw;
  }
  EXPECT_EQ(exchange("GET /status?x=1 HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n").substr(0, 13),
            "HTTP/1.1 200 ");
}

// Fields come in a fixed order, and strings are JSON-escaped but not HTML-escaped, so the city's
// quote is backslashed while "<b>" passes through. Only fra is listed because the rows were cut to
// one.
TEST_F(Portal, StatusDocument) {
  auto& f = ctx_->status->facts;
  f.linked = true;
  f.account_last4 = "1234";
  f.location = "fra";
  f.session_expires = 1800000000;
  f.stall = "ne.pq_failed";
  f.servers = 2;
  f.road = "udp";
  f.show = "interface: quor0\n";
  f.rows.resize(1);
  f.rows[0].city = "Frank\"furt <b>";
  EXPECT_EQ(body_of(get("/status")),
            R"({"linked":true,"account_last4":"1234","tier":"pro","blocked":null,)"
            R"("location":"fra","pinned":false,"session_expires":1800000000,"pair_code":null,)"
            R"("pair_text":null,"error":null,"blocked_reason":null,"retry_at":0,)"
            R"("show":"interface: quor0\n","locations":[{"id":"fra","city":"Frank\"furt <b>",)"
            R"("country":"DE","min_tier":"free","live":true}],"smart":false,)"
            R"("offer_switch":false,"report_code":null,"stall":"ne.pq_failed","allowance":null,)"
            R"("allowance_pct":null,"road":"udp","servers":2,"remote_location":false,)"
            R"("version":"0.5.0"})");
}

// The first mode= parameter wins ("all&mode=rules" gives all). An unknown or wrong-case value, or
// a key that merely ends in "mode", falls back to devices. zqCT comes from the host of page_url.
TEST_F(Portal, ScriptModesAndAddress) {
  ctx_->status->facts.page_url = "http://192.168.88.2:8080/";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/script", "devices"},
      {"/script?x=1&mode=rules", "rules"},
      {"/script?mode=everything", "devices"},
      {"/script?mode=all&mode=rules", "all"},
      {"/script?mode=services", "services"},
      {"/script?mode=ALL", "devices"},
      {"/script?xmode=all", "devices"},
  };
  for (const auto& [path, mode] : cases) {
    std::string answer = get(path);
    ASSERT_EQ(status_of(answer), 200) << path;
    EXPECT_NE(answer.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    std::string body = body_of(answer);
    EXPECT_NE(body.find(":global zqLAN \"" + mode + "\"\n"), std::string::npos) << path;
    EXPECT_NE(body.find("(mode: " + mode + ")."), std::string::npos) << path;
    EXPECT_NE(body.find(":global zqCT \"192.168.88.2\"\n"), std::string::npos) << path;
  }
}

// kMaxLine counts a line's bytes without its CRLF, so "X: " plus the pad fits exactly and one more
// byte gives 400; the request line is bounded too. Host plus kMaxHeaderLines-1 others is the most
// accepted, and one more header line is refused.
TEST_F(Portal, LinesAndHeadAreBounded) {
  const std::string pad(kMaxLine - 3, 'a');  // "X: " + pad is exactly kMaxLine bytes
  EXPECT_EQ(status_of(exchange("GET /status HTTP/1.1\r\nHost: 10.0.0.1\r\nX: " + pad + "\r\n\r\n")),
            200);
  std::string answer =
      exchange("GET /status HTTP/1.1\r\nHost: 10.0.0.1\r\nX: " + pad + "a\r\n\r\n");
  EXPECT_EQ(status_of(answer), 400);
  EXPECT_EQ(body_of(answer), R"({"ok":false,"error":"bad_request"})");
  EXPECT_EQ(status_of(exchange("GET /" + std::string(kMaxLine, 'a') + " HTTP/1.1\r\n\r\n")), 400);
  std::string heads;
  for (size_t i = 0; i < kMaxHeaderLines - 1; ++i) heads += "X-" + std::to_string(i) + ": y\r\n";
  EXPECT_EQ(status_of(exchange("GET /status HTTP/1.1\r\nHost: 10.0.0.1\r\n" + heads + "\r\n")),
            200);
  EXPECT_EQ(status_of(exchange("GET /status HTTP/1.1\r\nHost: 10.0.0.1\r\n" + heads +
                               "X-last: y\r\n\r\n")),
            400);
}

// The server is restarted so the shorter deadline is read. Sending one byte per 300 ms poll would
// take about 12 s for this 40-byte head, so the 1.5 s deadline cuts in first. A readable poll here
// can only mean a close, since no answer is due.
TEST_F(Portal, SlowClientIsDroppedByTheDeadline) {
  server_->stop();
  ctx_->request_deadline = 1500ms;
  start();
  int fd = connect_client();
  const std::string head = "GET /status HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n";
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  for (char c : head) {
    if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) {
      closed = true;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 300) == 1) {
      closed = true;
      break;
    }
  }
  // No answer: the connection is closed before the head is complete.
  EXPECT_TRUE(closed);
  EXPECT_EQ(read_all(fd), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ::close(fd);
}

// One peer (every client here is 127.0.0.1) holds at most its share of the slots: past it, a
// connection is closed at once without an answer, while the held ones still wait for their
// heads and are served when those come.
TEST_F(Portal, ConnectionsPastThePeersShareAreClosed) {
  // Waits up to five seconds for the server to register every held connection. The extra one reads
  // "" (closed with no byte) and leaves the count unchanged, yet held[0] is still served. Once all
  // close, the count falls to zero and a new client is served, so slots are returned.
  std::vector<int> held;
  for (size_t i = 0; i < kMaxPerPeer; ++i) held.push_back(connect_client());
  for (int i = 0; i < 500 && open() < kMaxPerPeer; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(open(), kMaxPerPeer);
  int extra = connect_client();
  EXPECT_EQ(read_all(extra), "");
  ::close(extra);
  EXPECT_EQ(open(), kMaxPerPeer);
  const std::string req = "GET /status HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n";
  ::send(held[0], req.data(), req.size(), MSG_NOSIGNAL);
  EXPECT_EQ(status_of(read_all(held[0])), 200);
  for (int fd : held) ::close(fd);
  for (int i = 0; i < 500 && open() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(status_of(get("/status")), 200);
}

// The judgement at accept: a LAN peer is served with its address as its share's key; a peer
// outside the LAN, and anything that is not an IP peer, is closed before a byte is read.
TEST(PortalAdmit, OnlyLanPeersAreServedAndKeyedByAddress) {
  struct Case {
    const char* peer;
    bool served;
  };
  for (const Case& c :
       {Case{"192.168.88.2", true}, Case{"127.0.0.1", true}, Case{"::ffff:10.1.2.3", true},
        Case{"198.18.0.2", false}, Case{"100.64.0.9", false}, Case{"::ffff:203.0.113.1", false}}) {
    // Each parsed address is built into a sockaddr_storage by hand; mapped addresses go in as
    // AF_INET6 with all 16 bytes. A served peer's key must equal the parsed address's to_string().
    const IpAddress ip = *IpAddress::parse(c.peer);
    sockaddr_storage ss{};
    if (ip.v6) {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
      in6.sin6_family = AF_INET6;
      std::memcpy(in6.sin6_addr.s6_addr, ip.bytes.data(), 16);
    } else {
      auto& in = reinterpret_cast<sockaddr_in&>(ss);
      in.sin_family = AF_INET;
      std::memcpy(&in.sin_addr, ip.bytes.data(), 4);
    }
    const LocalAdmission a = portal_admit(ss);
    EXPECT_EQ(a.kind == LocalAdmission::Kind::Serve, c.served) << c.peer;
    if (c.served) {
      EXPECT_EQ(a.peer, ip.to_string()) << c.peer;
    }
  }
  sockaddr_storage unix_peer{};
  // A non-IP peer, here AF_UNIX, is closed whatever its other bytes hold.
  unix_peer.ss_family = AF_UNIX;
  EXPECT_EQ(portal_admit(unix_peer).kind, LocalAdmission::Kind::Close);
}

}  // namespace
}  // namespace zq::agent

namespace zq::agent {
namespace {

// A client that sends its request and never reads the answer loses its slot after one wait.
TEST_F(Portal, ClientThatDoesNotReadIsLeftAfterOneWait) {
  // The restart makes the shorter read_wait take effect.
  server_->stop();
  ctx_->read_wait = std::chrono::milliseconds(300);
  start();
  int fd = connect_client();
  // The small receive buffer and a client that never reads let the answer back up, so the server
  // has to wait. The first loop waits for the connection to appear and the second, for up to ten
  // seconds, for the server to drop it.
  int small = 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string req = "GET / HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  for (int i = 0; i < 500 && open() == 0; ++i) std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 1000 && open() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(open(), 0u);
  ::close(fd);
}

}  // namespace
}  // namespace zq::agent
