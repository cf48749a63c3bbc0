/*
 * Tests qlink_hop_from_connect, which reads a connect answer's JSON text and returns the exit hop
 * element with an "endpoints" list of roads. The helpers build hops and full answers as text, so
 * single fields can be made malformed. It returns nothing when the text does not parse or has no
 * hops, and it returns the bare exit element when the answer cannot be fully read. Otherwise the
 * udp road to the exit comes first, followed by a cdn or transit road chosen from `choice` and the
 * entry hops. Judging by the case names and results, choice 0 uses no relay, 1 uses the entry as a
 * relay, and 2 dials the entry directly.
 */
#include "agent/qlink_hop.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zq::agent {
namespace {

// Exit and entry public keys; a result that has endpoints must carry the exit key.
constexpr const char* kExitKey = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
constexpr const char* kEntryKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// One hop of a connect answer; `extra` goes in as further members.
std::string hop(const std::string& role, const std::string& endpoint, const std::string& extra = "",
                const std::string& pubkey = std::string("\"") + kExitKey + "\"") {
  // The pubkey goes into the text as it is, so a caller can pass a non-string JSON value such as
  // 7.
  return R"({"role":")" + role + R"(","endpoint":")" + endpoint + R"(","pubkey":)" + pubkey +
         R"(,"allowed_ips":["0.0.0.0/0"],"transport":"wg","psk_mode":"none","keepalive":25)" +
         extra + "}";
}
std::string entry(const std::string& endpoint, const std::string& extra = "") {
  return hop("entry", endpoint, extra, std::string("\"") + kEntryKey + "\"");
}

// expires_at goes into the text as it is, so a negative or quoted value can be tried.
std::string answer(const std::string& hops, const std::string& expires = "1800000000") {
  return R"({"session":"s-1","session_secret":"sec","expires_at":)" + expires +
         R"(,"overlay":{"v4":"100.64.0.2/32"},"push":{"ws":"wss://p.test/s"},"hops":[)" + hops +
         R"(],"bind":"b","install":"i"})";
}

// Renders a result for comparison: "none", the endpoints array, or "raw " followed by the whole
// element when it has no endpoints.
std::string endpoints_of(const std::optional<json::Json>& h) {
  if (!h) return "none";
  const auto it = h->find("endpoints");
  return it == h->end() ? "raw " + json::dump_line(*h) : json::dump_line(*it);
}

constexpr const char* kExitAt = "192.0.2.10:51820";
constexpr const char* kEntryAt = "198.51.100.1:51820";

TEST(QlinkHopFromConnect, BuildsTheRoadsOfTheAnswer) {
  const std::string exit = hop("exit", kExitAt);
  const std::string exit_cdn = hop("exit", kExitAt, R"(,"carrier":{"url":"wss://cdn.test/r"})");
  const std::string fwd_entry = entry("198.51.100.7:51820", R"(,"fwd":true)");
  const std::string udp_exit = R"({"kind":"udp","addr":"192.0.2.10:51820"})";
  const struct {
    const char* what;
    std::string text;
    uint32_t choice;
    uint8_t flags;
    std::string endpoints;
  } cases[] = {
      {"relay and carrier url: udp then cdn, no transit", answer(entry(kEntryAt) + "," + exit_cdn),
       1, 0, "[" + udp_exit + R"(,{"kind":"cdn","url":"wss://cdn.test/r"}])"},
      {"relay without a carrier: its transit road", answer(entry(kEntryAt) + "," + exit), 1, 0,
       "[" + udp_exit +
           R"(,{"kind":"transit","addr":"198.51.100.1:51820","expires_at":1800000000}])"},
      {"neither: udp only", answer(entry(kEntryAt) + "," + exit), 0, 0, "[" + udp_exit + "]"},
      {"neither, a forwarding entry: its transit road", answer(fwd_entry + "," + exit), 0, 0,
       "[" + udp_exit +
           R"(,{"kind":"transit","addr":"198.51.100.7:51820","expires_at":1800000000}])"},
      {"a forwarding entry that is the relay is not repeated",
       answer(entry(kEntryAt, R"(,"fwd":true)") + "," + exit), 1, 0,
       "[" + udp_exit +
           R"(,{"kind":"transit","addr":"198.51.100.1:51820","expires_at":1800000000}])"},
      {"a forwarding entry that is the dial endpoint adds nothing",
       answer(entry(kEntryAt, R"(,"fwd":true)") + "," + exit), 2, 0,
       R"([{"kind":"udp","addr":"198.51.100.1:51820"}])"},
      {"a negative expiry counts as 0", answer(entry(kEntryAt) + "," + exit, "-5"), 1, 0,
       "[" + udp_exit + R"(,{"kind":"transit","addr":"198.51.100.1:51820","expires_at":0}])"},
      {"relay source flag on an entry's address", answer(entry(kEntryAt) + "," + exit), 2,
       kHopRelaySource, R"([{"kind":"udp","addr":"198.51.100.1:51820","source":"relay"}])"},
      {"relay source flag, the exit's own address", answer(entry(kEntryAt) + "," + exit), 0,
       kHopRelaySource, "[" + udp_exit + "]"},
      {"the exit first, the entry after it",
       answer(exit + "," + entry("198.51.100.7:51820", R"(,"fwd":true)")), 0, 0,
       "[" + udp_exit +
           R"(,{"kind":"transit","addr":"198.51.100.7:51820","expires_at":1800000000}])"},
      {"no exit role: the last hop is the exit", answer(hop("middle", "[2001:db8::1]:51820")), 0, 0,
       R"([{"kind":"udp","addr":"[2001:db8::1]:51820"}])"},
      {"a host-name dial endpoint: the raw exit element",
       answer(hop("exit", "exit.example.test:51820")), 0, 0,
       "raw " + json::dump_line(*json::parse(hop("exit", "exit.example.test:51820")))},
      {"a numeric pubkey: the raw exit element", answer(hop("exit", kExitAt, "", "7")), 0, 0,
       "raw " + json::dump_line(*json::parse(hop("exit", kExitAt, "", "7")))},
      // The answer's reader wants an integer expiry, so a text one is not an answer at all.
      {"a text expiry: the raw exit element", answer(exit, R"("soon")"), 0, 0,
       "raw " + json::dump_line(*json::parse(exit))},
      {"an empty hop list", answer(""), 0, 0, "none"},
      {"not JSON", "{\"hops\":", 0, 0, "none"},
      {"JSON without hops", "{\"a\":1}", 0, 0, "none"},
  };
  // The same exit key is expected whether the exit is listed before or after the entry.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<json::Json> got = qlink_hop_from_connect(c.text, c.choice, c.flags);
    EXPECT_EQ(endpoints_of(got), c.endpoints);
    if (got && got->contains("endpoints")) {
      EXPECT_EQ((*got)["pubkey"], kExitKey);
    }
  }
}

}  // namespace
}  // namespace zq::agent
