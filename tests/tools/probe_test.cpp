// The probe driver around its run: the object URL, the hold file, the lab session and the reuse
// policy, with a stand-in for the run itself and for the service.
#include "tools/probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/state.h"
#include "base/encoding.h"
#include "base/json.h"
#include "support/mem_streams.h"
#include "support/temp_dir.h"

namespace zq::tools {
namespace {

namespace fs = std::filesystem;
using cli::ProbeCommand;
using cli::ProbeStatus;

// Its Peer key and endpoint match kLabHop's; the driver tests use this exact text to tell the lab
// session from a held one.
constexpr char kLabConf[] =
    "[Interface]\n"
    "PrivateKey = 4JvI0+oHO7ARJSHo4KcHvbGWp4lC9LYmznFv5M5nX1N=\n"
    "Address = 10.9.0.2/32\n"
    "\n"
    "[Peer]\n"
    "PublicKey = AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\n"
    "AllowedIPs = 0.0.0.0/0\n"
    "Endpoint = 198.18.2.10:51820\n";
constexpr char kLabHop[] =
    R"({"pubkey":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=","endpoint":"198.18.2.10:51820"})";

// A connect answer on one exit.
constexpr char kConnectAnswer[] =
    R"({"session":"s-1","session_secret":"c2VjcmV0","expires_at":1900000000,)"
    R"("overlay":{"v4":"100.64.0.7/32"},"dns":["100.64.0.53"],"push":{"ws":"wss://x/p"},)"
    R"("hops":[{"role":"exit","endpoint":"198.18.2.20:51820",)"
    R"("pubkey":"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=","allowed_ips":["0.0.0.0/0"],)"
    R"("transport":"wg","psk_mode":"none","keepalive":25}],"bind":"udp","install":"full"})";

// Reads the whole file as bytes; a file that cannot be opened reads as an empty string.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Overwrites the file; a failed write is not reported.
void put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Every field is filled from fixed values, so a later call yields the same voucher and the same
// TCP credentials can be recomputed to check a Ticket header.
service::Voucher held_voucher() {
  service::Voucher v;
  v.epoch_id = "ep-7";
  for (size_t i = 0; i < v.nonce.size(); ++i) v.nonce[i] = static_cast<uint8_t>(i + 1);
  // 64 bytes of 0xa5, giving a signature field of fixed content.
  v.sig = SecretBytes(std::vector<uint8_t>(64, 0xa5));
  for (size_t i = 0; i < 32; ++i) v.sk_priv.data()[i] = static_cast<uint8_t>(0x40 + i);
  for (size_t i = 0; i < 32; ++i) v.sk_pub[i] = static_cast<uint8_t>(0x80 + i);
  v.tier = service::Tier::Pro;
  v.minted_at = 1'800'000'000;
  v.ttl_secs = 3600;
  // A never-presented voucher is written to the hold file as "Never".
  v.presented = service::Presented::never();
  return v;
}

// Fields in order: config text, parsed config, hop, voucher, TCP credentials, meeting key; the
// credentials are derived from the voucher.
ProbeSession lab_session_with_voucher() {
  ProbeSession s{SecretText(kLabConf),  *cli::parse_config(kLabConf),
                 *json::parse(kLabHop), held_voucher(),
                 std::nullopt,          std::nullopt};
  s.tcp = agent::tcp_road_credentials(*s.voucher);
  // Three sevens and 29 zero bytes, since the remaining array elements are value-initialised.
  s.meet_eph = Secret<32>(std::array<uint8_t, 32>{7, 7, 7});
  return s;
}

// Answers every request with the canned connect answer and keeps the requests.
struct CannedTransport : service::ServiceTransport {
  // Not owned: the vector must outlive the transport, which the fixture's requests_ member does.
  std::vector<service::ApiRequest>* seen;
  explicit CannedTransport(std::vector<service::ApiRequest>* s) : seen(s) {}
  // Ignores the deadline and the request's content: each call gets a 200 with no headers and the
  // same connect answer.
  tl::expected<service::ApiResponse, service::ReasonCode> exchange(const service::ApiRequest& r,
                                                                   int64_t) override {
    seen->push_back(r);
    return service::ApiResponse{200, {}, kConnectAnswer};
  }
};

// The cases pin the parser's rules: brackets around IPv6 hosts, text between ] and the path
// ignored, a port of 1 to 65535 with a leading + or zeros allowed, a query without a path given
// "/", fragments dropped, lower-case schemes only, no user info.
TEST(ProbeUrl, SplitsAndRefusesAsTheRulesSay) {
  const struct {
    const char* url;
    std::optional<ObjectUrl> want;
    const char* error;
  } cases[] = {
      {"https://[2001:db8::1]/x", ObjectUrl{"2001:db8::1", "/x", 443, true}, ""},
      {"https://[2001:db8::1]:8443/a/b?c", ObjectUrl{"2001:db8::1", "/a/b?c", 8443, true}, ""},
      {"https://[::1]junk/x", ObjectUrl{"::1", "/x", 443, true}, ""},
      {"http://h:8080", ObjectUrl{"h", "/", 8080, false}, ""},
      {"http://h:+80/p", ObjectUrl{"h", "/p", 80, false}, ""},
      {"http://h:065535/p", ObjectUrl{"h", "/p", 65535, false}, ""},
      {"https://[::1]:000000443/", ObjectUrl{"::1", "/", 443, true}, ""},
      {"http://h?q", ObjectUrl{"h", "/?q", 80, false}, ""},
      {"http://h/p#frag", ObjectUrl{"h", "/p", 80, false}, ""},
      {"http://h#frag", ObjectUrl{"h", "/", 80, false}, ""},
      {"http://h:", std::nullopt, "the url's port is not a number"},
      {"http://h:0", std::nullopt, "the url's port is not a number"},
      {"http://h:x", std::nullopt, "the url's port is not a number"},
      {"http://h:65536", std::nullopt, "the url's port is not a number"},
      {"http://h:000", std::nullopt, "the url's port is not a number"},
      {"http://h:0065536", std::nullopt, "the url's port is not a number"},
      {"http://h:18446744073709551617", std::nullopt, "the url's port is not a number"},
      {"http://[::1]:", std::nullopt, "the url's port is not a number"},
      {"http://u@h/", std::nullopt, "the url carries no credentials"},
      {"ftp://h", std::nullopt, "the url is http:// or https://"},
      {"HTTP://h", std::nullopt, "the url is http:// or https://"},
      {"http://[::1/x", std::nullopt, "an unclosed [ in the url"},
      {"http://[]/x", std::nullopt, "the url has no host"},
      {"http://:80/x", std::nullopt, "the url has no host"},
      {"http:///x", std::nullopt, "the url has no host"},
  };
  // SCOPED_TRACE tags each failure with its url so the failing case can be named.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto got = parse_object_url(c.url);
    if (c.want) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(ProbeVerdictLine, KeysInOrderWithTheModeOnlyWhenGiven) {
  // Fields in order: schema, node, road, family, handshake time, bytes down, verdict, day, and
  // optional post-quantum details.
  ProbeResult r{1,     "ab1-x",     "udp", 6, std::nullopt, 4096, ProbeVerdict::BlockedHandshake,
                20500, std::nullopt};
  // A missing handshake time prints as null, and no post-quantum keys appear while pq is empty.
  EXPECT_EQ(verdict_line(r),
            R"({"schema":1,"node":"ab1-x","road":"udp","family":6,"handshake_ms":null,)"
            R"("bytes_down":4096,"verdict":"blocked_handshake","day":20500})");
  r.handshake_ms = 35;
  r.verdict = ProbeVerdict::Works;
  r.pq = ProbePq{"pq", true, "on", 120};
  // Once pq is set, its four keys follow day in a fixed order.
  EXPECT_EQ(verdict_line(r),
            R"({"schema":1,"node":"ab1-x","road":"udp","family":6,"handshake_ms":35,)"
            R"("bytes_down":4096,"verdict":"works","day":20500,"psk_mode":"pq",)"
            R"("header_mask":true,"pq":"on","pull_ms":120})");
}

class HoldFiles : public ::testing::Test {
 protected:
  test_support::TempDir dir_{"t3-hold"};
  // Two levels that do not exist yet, so saving must create both.
  std::string hold_ = dir_.path() + "/hold/deeper";
};

TEST_F(HoldFiles, NodeIdsThatAreNotPlainTouchNothing) {
  // Refused names include empty, dot entries, slashes, underscores, a dotted suffix and a newline;
  // "Ab-09" below shows letters, digits and hyphens pass.
  for (const char* node : {"", ".", "..", "a/b", "a_b", "a.json", "n\n"}) {
    SCOPED_TRACE(node);
    const auto path = held_session_path(hold_, node);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), "--node is not a plain node id");
    const auto saved = hold_files(hold_, node, lab_session_with_voucher());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "--node is not a plain node id");
    // The name check comes before any directory is created.
    EXPECT_FALSE(fs::exists(dir_.path() + "/hold"));
  }
  // The held file is the node id plus .json directly under the hold directory.
  EXPECT_EQ(held_session_path("/h", "Ab-09").value(), "/h/Ab-09.json");
}

TEST_F(HoldFiles, WrittenPrivateAndReadBackWhole) {
  const ProbeSession s = lab_session_with_voucher();
  ASSERT_TRUE(hold_files(hold_, "ab1-x", s));
  const std::string path = hold_ + "/ab1-x.json";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Owner read and write only on the file, owner-only on the directory created for it.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(hold_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The temporary name is not left behind after a successful save.
  EXPECT_FALSE(fs::exists(hold_ + "/ab1-x.tmp"));

  const auto doc = json::parse(read(path));
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  // Keys are checked in the order they are written, not only as a set.
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "conf", "hop", "ticket", "sk_pub", "meet_eph",
                                            "voucher"}));
  EXPECT_EQ((*doc)["voucher"]["presented"], "Never");

  const auto back = read_held(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->conf.view(), kLabConf);
  EXPECT_EQ(back->hop, s.hop);
  ASSERT_TRUE(back->voucher && back->tcp && back->meet_eph);
  EXPECT_EQ(agent::voucher_to_json(*back->voucher), agent::voucher_to_json(*s.voucher));
  // The ticket is compared byte by byte through its spans.
  EXPECT_TRUE(std::equal(back->tcp->ticket.span().begin(), back->tcp->ticket.span().end(),
                         s.tcp->ticket.span().begin(), s.tcp->ticket.span().end()));
  EXPECT_EQ(back->tcp->key, s.tcp->key);
  EXPECT_EQ(*back->meet_eph, *s.meet_eph);

  // A lab session without credentials keeps its nulls and no voucher.
  ProbeSession bare{SecretText(kLabConf),  *cli::parse_config(kLabConf),
                    *json::parse(kLabHop), std::nullopt,
                    std::nullopt,          std::nullopt};
  ASSERT_TRUE(hold_files(hold_, "ab1-x", bare));
  const auto again = json::parse(read(path));
  // Absent credentials are written as explicit nulls, and the voucher key is omitted.
  EXPECT_TRUE((*again)["ticket"].is_null() && (*again)["sk_pub"].is_null() &&
              (*again)["meet_eph"].is_null());
  EXPECT_FALSE(again->contains("voucher"));
  const auto bare_back = read_held(path);
  ASSERT_TRUE(bare_back);
  EXPECT_FALSE(bare_back->voucher || bare_back->tcp || bare_back->meet_eph);
}

// A "<node>.tmp" left by a killed run is cleared once it is older than any run can last; a young
// one is another writer's, and the save fails rather than race it.
TEST_F(HoldFiles, ALeftoverTemporaryIsClearedOnlyWhenStale) {
  fs::create_directories(hold_);
  const struct {
    const char* age;
    bool saved;
  } cases[] = {{"200 seconds ago", true}, {"10 seconds ago", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age);
    const std::string tmp = hold_ + "/n1.tmp";
    put(tmp, "half");
    // Backdates the temporary's time through the shell's touch, which must accept a relative date.
    ASSERT_EQ(std::system(("touch -d '" + std::string(c.age) + "' " + tmp).c_str()), 0);
    const auto r = hold_files(hold_, "n1", lab_session_with_voucher());
    EXPECT_EQ(r.has_value(), c.saved);
    if (!c.saved) {
      // The save creates the temporary exclusively, so a young leftover surfaces as the create's
      // EEXIST.
      EXPECT_EQ(r.error(), "saving the held session: create " + tmp + ": File exists");
    }
    // A stale leftover is gone after the save; a young one is left for its writer.
    EXPECT_EQ(fs::exists(tmp), !c.saved);
    // Cleans up so the next case starts from an empty hold directory.
    fs::remove(tmp);
    fs::remove(hold_ + "/n1.json");
  }
}

TEST_F(HoldFiles, UnusableFilesReadAsNone) {
  ASSERT_TRUE(hold_files(hold_, "n1", lab_session_with_voucher()));
  const std::string path = hold_ + "/n1.json";
  const json::Json good = *json::parse(read(path));
  // Thirty-one bytes, one short of the 32 a key member needs.
  const std::string b31 = base64url_encode(std::vector<uint8_t>(31, 1));
  // Each case changes one thing in a copy of a good file; any of them makes the whole file read as
  // no session.
  const struct {
    const char* name;
    std::function<void(json::Json&)> change;
  } cases[] = {
      {"ticket without sk_pub", [](json::Json& d) { d["sk_pub"] = nullptr; }},
      {"sk_pub without ticket", [](json::Json& d) { d["ticket"] = nullptr; }},
      {"version 2", [](json::Json& d) { d["v"] = 2; }},
      {"no version", [](json::Json& d) { d.erase("v"); }},
      {"bad base64url", [](json::Json& d) { d["ticket"] = "a+b/"; }},
      {"sk_pub of 31 bytes", [&](json::Json& d) { d["sk_pub"] = b31; }},
      {"meet_eph of 31 bytes", [&](json::Json& d) { d["meet_eph"] = b31; }},
      {"conf that does not parse",
       [](json::Json& d) { d["conf"] = "[Interface]\nNoSuchKey = 1\n"; }},
      {"no conf", [](json::Json& d) { d.erase("conf"); }},
      {"voucher that does not read", [](json::Json& d) { d["voucher"]["sk_pub"] = "AA=="; }},
      {"not an object", [](json::Json& d) { d = json::Json::array({1}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Json doc = good;
    c.change(doc);
    put(path, json::dump_line(doc));
    EXPECT_FALSE(read_held(path));
  }
  // Truncated JSON and a missing file also read as no session rather than as an error.
  put(path, "{\"v\":1,");
  EXPECT_FALSE(read_held(path));
  EXPECT_FALSE(read_held(hold_ + "/missing.json"));
  // Padding is tolerated on the base64url members.
  json::Json padded = good;
  // One trailing "=" on an unpadded member still reads back.
  padded["meet_eph"] = padded["meet_eph"].get<std::string>() + "=";
  put(path, json::dump_line(padded));
  EXPECT_TRUE(read_held(path));
}

TEST(ProbeBase64url, StripsPaddingAndRefusesOtherAlphabets) {
  // Padding is optional: with and without "=" the same two bytes come back.
  EXPECT_EQ(decode_base64url("-_8").value(), (std::vector<uint8_t>{0xfb, 0xff}));
  EXPECT_EQ(decode_base64url("-_8=").value(), (std::vector<uint8_t>{0xfb, 0xff}));
  // The standard alphabet's + and /, a lone character, and a character outside both alphabets are
  // all refused.
  for (const char* bad : {"+/8", "a", "ab!c"}) {
    SCOPED_TRACE(bad);
    ASSERT_FALSE(decode_base64url(bad));
    EXPECT_EQ(decode_base64url(bad).error(), "not base64url");
  }
}

class ProbeDriver : public ::testing::Test {
 protected:
  // The run and the catalog fetch are replaced by lambdas that record what the driver asked for.
  void SetUp() override {
    put(conf_, kLabConf);
    put(hop_, kLabHop);
    options_.node = "ab1-x";
    options_.url = "http://198.18.9.9/obj";
    options_.lab_conf = conf_;
    options_.lab_hop = hop_;
    options_.hold = hold_;
    env_.out = streams_.io.out;
    env_.err = streams_.io.err;
    // Records the configuration text of each run so tests can tell a held, rebound or lab session
    // apart, and answers from verdicts_.
    env_.probe_hop = [this](const ProbeCommand&, const ObjectUrl& url,
                            const ProbeSession& s) -> tl::expected<HopOutcome, std::string> {
      EXPECT_EQ(url.path, "/obj");
      probed_.emplace_back(s.conf.view());
      // An empty queue answers NotOffered, which the exit-code test relies on.
      if (verdicts_.empty()) return HopOutcome{NotOffered{}};
      const ProbeVerdict v = verdicts_.front();
      verdicts_.pop_front();
      return HopOutcome{ProbeResult{1, "ab1-x", "udp", 4, std::nullopt, 0, v, 20500, {}}};
    };
    env_.tickets.fetch_catalog = [this](uint32_t mark,
                                        int64_t) -> tl::expected<ProbeStack, std::string> {
      // The fetch must be made under the configured firewall mark.
      EXPECT_EQ(mark, options_.fwmark);
      ++fetches_;
      if (!catalog_ok_) return tl::make_unexpected(std::string("catalog: cp.unreachable"));
      // A successful fetch hands the driver a transport that returns the canned connect answer and
      // records the request.
      return ProbeStack{std::make_unique<CannedTransport>(&requests_), service::Catalog{}};
    };
  }

  // A held session whose configuration differs from the lab's, so the test tells them apart.
  void hold_a_session(int64_t mtime_ago = 0) {
    ASSERT_TRUE(hold_files(hold_, "ab1-x", lab_session_with_voucher()));
    // Read back before the edit, then given the same suffix as the file.
    held_conf_ = std::string(read_held(held_)->conf.view());
    json::Json doc = *json::parse(read(held_));
    doc["conf"] = doc["conf"].get<std::string>() + "# held\n";
    put(held_, json::dump_line(doc));
    held_conf_ += "# held\n";
    if (mtime_ago) {
      // Backdates both access and modification times to a whole second with zero nanoseconds.
      const timespec when{::time(nullptr) - mtime_ago, 0};
      const timespec times[2] = {when, when};
      ASSERT_EQ(::utimensat(AT_FDCWD, held_.c_str(), times, 0), 0);
    }
  }

  // The exact stdout line the driver prints for a verdict, newline included.
  std::string line_of(ProbeVerdict v) {
    return verdict_line(ProbeResult{1, "ab1-x", "udp", 4, std::nullopt, 0, v, 20500, {}}) + "\n";
  }

  test_support::TempDir dir_{"t3-probe"};
  // Paths are built from dir_, which is declared before them.
  std::string conf_ = dir_.path() + "/lab.conf", hop_ = dir_.path() + "/lab.hop";
  std::string hold_ = dir_.path() + "/hold", held_ = hold_ + "/ab1-x.json";
  std::string held_conf_;
  test::MemStreams streams_;
  ProbeCommand options_;
  ProbeEnv env_;
  std::deque<ProbeVerdict> verdicts_;
  std::vector<std::string> probed_;
  std::vector<service::ApiRequest> requests_;
  int fetches_ = 0;
  bool catalog_ok_ = true;
};

TEST_F(ProbeDriver, WithoutHoldMintsAndKeepsNothing) {
  // With no hold directory, the lab session is probed once and nothing is written.
  options_.hold.reset();
  verdicts_ = {ProbeVerdict::Works};
  ASSERT_EQ(run_probe(options_, env_), ProbeStatus::VerdictPrinted);
  EXPECT_EQ(probed_, std::vector<std::string>{kLabConf});
  EXPECT_EQ(streams_.out(), line_of(ProbeVerdict::Works));
  EXPECT_FALSE(fs::exists(hold_));
}

TEST_F(ProbeDriver, AHeldBlockedHandshakeStandsWhenNoRetryIsAllowed) {
  const struct {
    const char* name;
    bool rebind, remint, pq;
  } cases[] = {{"--no-rebind --no-remint", false, false, false}, {"--pq", true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rewrites the held file, so a change from one case does not carry into the next.
    hold_a_session();
    const std::string before = read(held_);
    options_.rebind = c.rebind;
    options_.remint = c.remint;
    options_.pq = c.pq;
    verdicts_ = {ProbeVerdict::BlockedHandshake, ProbeVerdict::Works};
    probed_.clear();
    // Fresh streams per case, so output from an earlier case does not accumulate.
    test::MemStreams s;
    env_.out = s.io.out;
    env_.err = s.io.err;
    ASSERT_EQ(run_probe(options_, env_), ProbeStatus::VerdictPrinted);
    EXPECT_EQ(probed_, std::vector<std::string>{held_conf_});
    EXPECT_EQ(s.out(), line_of(ProbeVerdict::BlockedHandshake));
    EXPECT_EQ(s.err(), "");
    EXPECT_EQ(read(held_), before);
    // No retry means no catalog fetch and an untouched held file.
    EXPECT_EQ(fetches_, 0);
  }
}

TEST_F(ProbeDriver, AFailedRebindSaysSoOnceAndRemints) {
  hold_a_session();
  // The rebind needs the catalog; a failed fetch turns into one stderr line and a fall-back to a
  // fresh session.
  catalog_ok_ = false;
  verdicts_ = {ProbeVerdict::BlockedHandshake, ProbeVerdict::Works};
  ASSERT_EQ(run_probe(options_, env_), ProbeStatus::VerdictPrinted);
  // The fresh session after the failed rebind needs no second fetch: only one is counted.
  EXPECT_EQ(fetches_, 1);
  EXPECT_EQ(streams_.err(), "zq: probe: the held ticket was not bound again\n");
  EXPECT_EQ(probed_, (std::vector<std::string>{held_conf_, kLabConf}));
  EXPECT_EQ(streams_.out(), line_of(ProbeVerdict::Works));
  // The fresh session replaced the held one.
  EXPECT_EQ(read_held(held_)->conf.view(), kLabConf);
}

TEST_F(ProbeDriver, ARebindKeepsTheFilesTimeWithTheNewSession) {
  // Backdates the held file 5000 seconds so the check below can see whether the save kept its
  // time.
  hold_a_session(5000);
  struct stat before {};
  ASSERT_EQ(::stat(held_.c_str(), &before), 0);
  verdicts_ = {ProbeVerdict::BlockedHandshake, ProbeVerdict::Works};
  ASSERT_EQ(run_probe(options_, env_), ProbeStatus::VerdictPrinted);
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].path, "/v1/connect");
  const auto body = json::parse(requests_[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["node"], "ab1-x");
  // The location is derived from the node id, as in the identity test.
  EXPECT_EQ((*body)["location"], "ab");
  // The held ticket, not a new one.
  EXPECT_EQ(
      std::string(requests_[0].headers[0].second),
      "Ticket " + base64url_encode(agent::tcp_road_credentials(held_voucher()).ticket.span()));

  const auto now_held = read_held(held_);
  ASSERT_TRUE(now_held);
  EXPECT_NE(now_held->conf.view(), held_conf_);
  // The saved configuration now carries the overlay address from the connect answer.
  EXPECT_NE(now_held->conf.view().find("100.64.0.7/32"), std::string::npos);
  ASSERT_EQ(probed_.size(), 2u);
  // The retry runs on the rebound session's configuration.
  EXPECT_EQ(probed_[1], now_held->conf.view());
  struct stat after {};
  ASSERT_EQ(::stat(held_.c_str(), &after), 0);
  // Seconds and nanoseconds both match, so the rewrite keeps the held file's original time.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(streams_.out(), line_of(ProbeVerdict::Works));
  EXPECT_EQ(streams_.err(), "");
}

TEST_F(ProbeDriver, AnUnusableHeldFileIsReplacedByAFreshMintProbedOnce) {
  hold_a_session();
  json::Json doc = *json::parse(read(held_));
  // A ticket without its sk_pub makes the file unusable.
  doc["sk_pub"] = nullptr;
  put(held_, json::dump_line(doc));
  verdicts_ = {ProbeVerdict::BlockedHandshake, ProbeVerdict::Works};
  ASSERT_EQ(run_probe(options_, env_), ProbeStatus::VerdictPrinted);
  EXPECT_EQ(probed_, std::vector<std::string>{kLabConf});
  // An unusable file counts as no held session: the lab session is probed once, its first verdict
  // printed without retry, and it replaces the file.
  EXPECT_EQ(streams_.out(), line_of(ProbeVerdict::BlockedHandshake));
  EXPECT_EQ(fetches_, 0);
  EXPECT_EQ(read_held(held_)->conf.view(), kLabConf);
}

TEST_F(ProbeDriver, NotOfferedExitsThreeWithItsLineOnly) {
  cli::Drivers d;
  // Runs through the command-line entry so the exit code is checked as well as the printed text.
  d.probe = [this](const ProbeCommand& c) { return run_probe(c, env_); };
  test::MemStreams s;
  env_.out = s.io.out;
  env_.err = s.io.err;
  const std::vector<std::string> args = {
      "zq",         "probe", "--node",    "ab1-x",
      "--road",     "udp",   "--url",     "http://198.18.9.9/obj",
      "--lab-conf", conf_,   "--lab-hop", hop_};
  // With verdicts_ empty the run answers NotOffered, which exits 3 with nothing on stdout.
  EXPECT_EQ(cli::run_main(args, s.io, d), 3);
  EXPECT_EQ(s.out(), "");
  EXPECT_EQ(s.err(), "zq: probe: the exit does not offer that road in that family\n");
}

TEST_F(ProbeDriver, ErrorsOfTheRunAndOfTheSession) {
  // Each case starts from the fixture's options without a hold directory; a case that passes every
  // check reaches the run, which fails with its own error.
  const std::string dir = dir_.path();
  put(dir + "/bad.conf", "[Interface]\nNoSuchKey = 1\n");
  put(dir + "/bad.hop", "{");
  const struct {
    const char* name;
    std::function<void(ProbeCommand&)> change;
    std::string error;
  } cases[] = {
      {"the run itself", [](ProbeCommand&) {}, "the run's own error"},
      {"bad url", [](ProbeCommand& o) { o.url = "ftp://x"; }, "the url is http:// or https://"},
      {"bad node with --hold",
       [&](ProbeCommand& o) {
         o.node = "a_b";
         // The hold directory is set again here because the options copy below clears it.
         o.hold = hold_;
       },
       "--node is not a plain node id"},
      {"missing conf", [&](ProbeCommand& o) { o.lab_conf = dir + "/none"; },
       "reading " + dir + "/none: No such file or directory"},
      {"conf a directory", [&](ProbeCommand& o) { o.lab_conf = dir; },
       "reading " + dir + ": Is a directory"},
      {"bad conf", [&](ProbeCommand& o) { o.lab_conf = dir + "/bad.conf"; },
       "parsing " + dir + "/bad.conf: "},
      {"bad hop", [&](ProbeCommand& o) { o.lab_hop = dir + "/bad.hop"; },
       "parsing " + dir + "/bad.hop: "},
      {"bad tcp ticket",
       [](ProbeCommand& o) {
         o.tcp_ticket = "a+b";
         o.tcp_sk_pub = "AAAA";
       },
       "not base64url"},
      {"short tcp key",
       [](ProbeCommand& o) {
         o.tcp_ticket = "AAAA";
         o.tcp_sk_pub = base64url_encode(std::vector<uint8_t>(31, 2));
       },
       "--tcp-sk-pub is not 32 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeCommand o = options_;
    o.hold.reset();
    c.change(o);
    // A copy of the environment, so this loop's failing run does not replace the fixture's.
    ProbeEnv env = env_;
    env.probe_hop = [](const ProbeCommand&, const ObjectUrl&,
                       const ProbeSession&) -> tl::expected<HopOutcome, std::string> {
      return tl::make_unexpected(std::string("the run's own error"));
    };
    const auto r = run_probe(o, env);
    ASSERT_FALSE(r);
    // Parse errors go on with the parser's own detail after the path, so only the prefix is
    // compared.
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
}

TEST(ProbeTicket, LabCredentialsForTcpRoads) {
  test_support::TempDir dir("t3-lab");
  put(dir.path() + "/c", kLabConf);
  put(dir.path() + "/h", kLabHop);
  ProbeCommand o;
  o.lab_conf = dir.path() + "/c";
  o.lab_hop = dir.path() + "/h";
  // Decodes to the three bytes 0, 1 and 2, checked below.
  o.tcp_ticket = "AAEC";
  // A padded key of 32 bytes is accepted.
  o.tcp_sk_pub = base64url_encode(std::vector<uint8_t>(32, 9)) + "=";
  // An empty ticket environment is enough: lab credentials need no catalog.
  const auto s = probe_ticket(o, TicketEnv{});
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(s->voucher || s->meet_eph);
  ASSERT_TRUE(s->tcp);
  EXPECT_EQ(std::vector<uint8_t>(s->tcp->ticket.span().begin(), s->tcp->ticket.span().end()),
            (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_EQ(s->tcp->key.array(),
            (std::array<uint8_t, 32>{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
                                     9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}));
  EXPECT_EQ(s->hop["endpoint"], "198.18.2.10:51820");
}

// The probe never makes an identity: without a regular machine.key it stops before any call and
// leaves the directory as it found it.
TEST(ProbeTicket, AnIdentityWithoutAMachineKeyCreatesNothing) {
  // Covers both a missing machine.key and a directory of that name in its place.
  for (bool key_is_dir : {false, true}) {
    SCOPED_TRACE(key_is_dir);
    test_support::TempDir dir("t3-id");
    if (key_is_dir) fs::create_directory(dir.path() + "/machine.key");
    ProbeCommand o;
    o.node = "ab1-x";
    o.identity = dir.path();
    TicketEnv env;
    bool fetched = false;
    env.fetch_catalog = [&](uint32_t, int64_t) -> tl::expected<ProbeStack, std::string> {
      fetched = true;
      return tl::make_unexpected(std::string("no"));
    };
    const auto s = probe_ticket(o, env);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(),
              dir.path() + " holds no machine key: register the identity with `zq up` first");
    // The check comes before any network call, so the catalog is never fetched.
    EXPECT_FALSE(fetched);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    // Zero entries, or only the directory the test made: the probe created nothing.
    EXPECT_EQ(entries, key_is_dir ? 1u : 0u);
  }
}

}  // namespace
}  // namespace zq::tools
