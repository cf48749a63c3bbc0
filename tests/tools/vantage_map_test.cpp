// The map key file, the request signature (RFC 4231 and the openssl command as an independent
// party), the suspects answer and the report queue over a recording transport.
#include "tools/vantage_map.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/encoding.h"
#include "base/json.h"
#include "cli/child_process.h"
#include "support/temp_dir.h"

namespace zq::tools {
namespace {

// Turns hex text into a SecretBytes key; the decoded result is dereferenced, so every caller here
// passes text that decodes.
SecretBytes key_of(std::string_view hex) { return SecretBytes(*hex_decode(hex)); }

// Each case reuses the same map.key path: the file is truncated and rewritten, then chmod sets the
// exact permission bits that read_map_key is meant to judge.
std::string write_key(const test_support::TempDir& dir, const std::string& text, mode_t mode) {
  const std::string path = dir.file("map.key");
  std::ofstream(path, std::ios::trunc) << text;
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  return path;
}

TEST(MapKey, FileRules) {
  test_support::TempDir dir("zq-map-key");
  struct Case {
    std::string text;
    mode_t mode;
    std::string key_hex;  // empty: refused with `error`
    std::string error;
  } cases[] = {
      {"A1b2\n", 0600, "a1b2", ""},
      {"  00FF10ab\r\n\t", 0400, "00ff10ab", ""},
      // The mode is refused before the text is looked at.
      {"A1b2\n", 0640, "", "--map-key must not be readable by group or others (chmod 600)"},
      {"not even hex", 0604, "", "--map-key must not be readable by group or others (chmod 600)"},
      {" \n", 0600, "", "--map-key is empty"},
      {"abc\n", 0600, "",
       "--map-key must be hex (the same text as the sess MAP_VANTAGE_KEYS entry)"},
      {"ab cd", 0600, "",
       "--map-key must be hex (the same text as the sess MAP_VANTAGE_KEYS entry)"},
      {"0g", 0600, "", "--map-key must be hex (the same text as the sess MAP_VANTAGE_KEYS entry)"},
  };
  // An empty key_hex means the case must fail with exactly that error. Otherwise the key
  // re-encodes as lowercase hex, so "A1b2" comes back as "a1b2" and the surrounding spaces, CR and
  // tab are ignored.
  for (const Case& c : cases) {
    auto key = read_map_key(write_key(dir, c.text, c.mode));
    if (c.key_hex.empty()) {
      ASSERT_FALSE(key) << c.text;
      EXPECT_EQ(key.error(), c.error) << c.text;
    } else {
      ASSERT_TRUE(key) << c.text << ": " << key.error();
      EXPECT_EQ(hex_encode(key->span()), c.key_hex);
    }
  }
  // A path that does not exist gives the system's error text after the flag name.
  auto missing = read_map_key(dir.file("absent"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "--map-key: No such file or directory");
}

TEST(MapKey, SignatureIsHmacSha256InLowercaseHex) {
  // RFC 4231 test cases 2 and 6 (a key longer than the block is hashed first).
  EXPECT_EQ(map_signature(SecretBytes(std::span(reinterpret_cast<const uint8_t*>("Jefe"), 4)),
                          "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // key_of turns 262 'a' characters into 131 bytes of 0xaa, which is longer than the 64-byte
  // SHA-256 block.
  EXPECT_EQ(map_signature(key_of(std::string(262, 'a')),
                          "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // The key has mixed case, so the test shows that key_of and openssl's hexkey option read the
  // same bytes.
  const std::string key_hex = "0F1e2d3c4b5a69788796a5b4c3d2e1f0";
  const std::string text = "vantage=v-1&minute=29953440";
  // openssl reads the message from standard input and signs it with its own HMAC code, which gives
  // a check that does not depend on map_signature.
  auto openssl = cli::run_captured(
      "openssl", {"dgst", "-sha256", "-mac", "HMAC", "-macopt", "hexkey:" + key_hex}, text);
  ASSERT_TRUE(openssl && openssl->status.success());
  const std::string& out = openssl->out;
  // openssl prints "...= <hex>" and a newline. The text after "= " must equal the signature plus
  // that newline, so the signature is bare lowercase hex.
  ASSERT_NE(out.find("= "), std::string::npos) << out;
  EXPECT_EQ(map_signature(key_of(key_hex), text) + "\n", out.substr(out.find("= ") + 2));
}

// Records every request and answers with a fixed status and body (none: a transport failure).
class RecordingTransport final : public service::ServiceTransport {
 public:
  // The log vector belongs to the test and is only pointed to, so it must outlive the MapClient
  // that owns this transport.
  RecordingTransport(std::vector<service::ApiRequest>* log, std::optional<uint16_t> status,
                     std::string body)
      : log_(log), status_(status), body_(std::move(body)) {}
  tl::expected<service::ApiResponse, service::ReasonCode> exchange(const service::ApiRequest& r,
                                                                   int64_t deadline) override {
    log_->push_back(r);
    // client_with's clock always returns 1,000,000, so every exchange must be given that value
    // plus kMapDeadlineMs as its deadline.
    EXPECT_EQ(deadline, 1'000'000 + kMapDeadlineMs);
    // A missing status stands for a failed exchange; the client reports it as "cp.unreachable".
    if (!status_) return tl::make_unexpected(service::ReasonCode::CpUnreachable);
    return service::ApiResponse{*status_, {}, body_};
  }

 private:
  std::vector<service::ApiRequest>* log_;
  std::optional<uint16_t> status_;
  std::string body_;
};

// Every client here shares the key 00112233, the vantage "v-1" and a clock frozen at 1,000,000, so
// expected signatures and deadlines can be recomputed in the tests.
MapClient client_with(std::vector<service::ApiRequest>* log, std::optional<uint16_t> status,
                      std::string body = "{}") {
  return MapClient(key_of("00112233"), "v-1",
                   std::make_unique<RecordingTransport>(log, status, std::move(body)),
                   [] { return int64_t{1'000'000}; });
}

TEST(MapCalls, SuspectsRequestSignsOnlyTheQuery) {
  std::vector<service::ApiRequest> log;
  // The nodes array mixes in a number, a null and an object; only the strings survive, in their
  // original order.
  MapClient client = client_with(&log, 200, R"({"nodes":["a-1",7,"b-2",null,{"id":"c"}]})");
  auto nodes = poll_suspects(client, 29953440);
  ASSERT_TRUE(nodes) << nodes.error();
  EXPECT_EQ(*nodes, (std::vector<std::string>{"a-1", "b-2"}));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "GET");
  // The signature covers only the query text "vantage=v-1&minute=29953440", not the
  // "/v1/map/suspects?" prefix.
  EXPECT_EQ(log[0].path, "/v1/map/suspects?vantage=v-1&minute=29953440");
  EXPECT_TRUE(log[0].body.empty());
  // A GET carries exactly one header, the signature, and no Content-Type.
  ASSERT_EQ(log[0].headers.size(), 1u);
  EXPECT_EQ(log[0].headers[0].first, "X-Map-Sig");
  EXPECT_EQ(log[0].headers[0].second,
            map_signature(key_of("00112233"), "vantage=v-1&minute=29953440"));
}

TEST(MapCalls, SuspectsErrors) {
  struct Case {
    std::optional<uint16_t> status;
    std::string body;
    std::string error;
  } cases[] = {
      {std::nullopt, "", "map/suspects: cp.unreachable"},
      {503, R"({"nodes":[]})", "map/suspects: HTTP 503"},
      {200, "nodes", "map/suspects: not JSON"},
      {200, R"({"nodes":{}})", "map/suspects: no nodes"},
      {200, R"(["a"])", "map/suspects: no nodes"},
  };
  // Every error starts with "map/suspects: ". A 503 fails even though its body would parse, and
  // both an object and a top-level array count as "no nodes".
  for (const Case& c : cases) {
    std::vector<service::ApiRequest> log;
    MapClient client = client_with(&log, c.status, c.body);
    auto r = poll_suspects(client, 1);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.error);
  }
}

// Item i is named "n<i>", uses tcp when i is odd and udp when it is even, and gets bucket i % 9.
// For example, i = 1 gives n1, tcp, bucket 1.
std::deque<ReportItem> items(size_t n) {
  std::deque<ReportItem> q;
  for (size_t i = 0; i < n; ++i)
    q.push_back(ReportItem{fmt::format("n{}", i), i % 2 ? "tcp" : "udp", "works",
                           static_cast<uint8_t>(i % 9)});
  return q;
}

TEST(MapCalls, ReportsGoInOnePostSignedOverTheBody) {
  std::vector<service::ApiRequest> log;
  MapClient client = client_with(&log, 200);
  std::deque<ReportItem> queue;
  // An empty queue succeeds without sending anything.
  ASSERT_TRUE(post_reports(client, 7, queue));
  EXPECT_TRUE(log.empty()) << "nothing queued, nothing sent";
  queue = items(2);
  ASSERT_TRUE(post_reports(client, 7, queue));
  // A post that succeeds empties the queue.
  EXPECT_TRUE(queue.empty());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/v1/map/obs");
  // The keys come in a fixed order: vantage, minute and items in the body, and node, road, verdict
  // and kib_bucket in each item. The signature is computed over these exact bytes.
  EXPECT_EQ(log[0].body,
            R"({"vantage":"v-1","minute":7,"items":[{"node":"n0","road":"udp","verdict":"works",)"
            R"("kib_bucket":0},{"node":"n1","road":"tcp","verdict":"works","kib_bucket":1}]})");
  // The POST signature covers the whole body. The expected headers are the signature and then
  // Content-Type, in that order.
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"X-Map-Sig", map_signature(key_of("00112233"), log[0].body)},
      {"Content-Type", "application/json"}};
  EXPECT_EQ(log[0].headers, headers);
}

TEST(MapCalls, FailedPostKeepsTheNewest512) {
  for (auto [status, error] :
       {std::pair<std::optional<uint16_t>, std::string>{std::nullopt, "map/obs: cp.unreachable"},
        {500, "map/obs: HTTP 500"}}) {
    std::vector<service::ApiRequest> log;
    MapClient client = client_with(&log, status);
    // With 600 items, a failed post leaves the newest kMapQueueLimit. The front is n88, so the 88
    // oldest (n0 to n87) were dropped.
    std::deque<ReportItem> queue = items(600);
    auto r = post_reports(client, 7, queue);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error);
    ASSERT_EQ(queue.size(), kMapQueueLimit);
    EXPECT_EQ(queue.front().node, "n88");
    EXPECT_EQ(queue.back().node, "n599");
    auto body = json::parse(log.at(0).body);
    ASSERT_TRUE(body);
    // The request that failed still carried all 600 items; the queue is trimmed only after the
    // attempt.
    EXPECT_EQ((*body)["items"].size(), 600u) << "the failed post carried every item";
  }
}

}  // namespace
}  // namespace zq::tools
