// The DNS query writer and the two reply readers, over replies built independently with scapy
// (tests/fixtures/dns/make_dns_replies.py).
#include "engine_host/dns_message.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "base/encoding.h"

namespace zq::engine_host {
namespace {

// The owner name the fixture replies were built for.
constexpr const char* kName = "svc.example.test";

// case -> transport -> bytes
std::map<std::string, std::map<std::string, std::vector<uint8_t>>> load_replies() {
  std::map<std::string, std::map<std::string, std::vector<uint8_t>>> out;
  std::ifstream in(std::string(ZQ_FIXTURES) + "/dns/dns_replies.txt");
  std::string name, transport, hex;
  while (in >> name >> transport >> hex) out[name][transport] = *hex_decode(hex);
  return out;
}

std::vector<IpAddress> ips(std::initializer_list<const char*> texts) {
  std::vector<IpAddress> out;
  for (const char* t : texts) out.push_back(*IpAddress::parse(t));
  return out;
}

TEST(DnsMessage, QueryBytes) {
  // The UDP writer takes a query id and accepts a trailing dot; the DoH writer takes no id and
  // keeps the name's upper case as given.
  const auto q = udp_query(0x1234, "a.bc.", kDnsTypeAaaa);
  ASSERT_TRUE(q);
  EXPECT_EQ(hex_encode(*q), "123401000001000000000000016102626300001c0001");
  const auto d = doh_query("A.bc", kDnsTypeA);
  ASSERT_TRUE(d);
  EXPECT_EQ(hex_encode(*d), "00000100000100000000000001410262630000010001");
}

TEST(DnsMessage, NamesThatDoNotEncode) {
  // A 64-byte label is one past the 63-byte limit; five 63-byte labels with their dots plus "x"
  // make a 321-character name whose labels are each valid.
  const std::string long_label(64, 'a');
  std::string long_name;
  for (int i = 0; i < 5; ++i) long_name += std::string(63, 'b') + ".";
  struct Row {
    std::string name;
    bool udp_ok;
    bool doh_ok;
  };
  // Empty labels, an empty name, a lone dot, an over-long label and non-ASCII bytes are refused by
  // both writers, and a 63-byte label is accepted. Only the long name splits them: UDP accepts it
  // and DoH refuses it.
  for (const Row& r :
       {Row{"a..b", false, false}, Row{"", false, false}, Row{".", false, false},
        Row{long_label + ".test", false, false}, Row{"caf\xc3\xa9.test", false, false},
        Row{std::string(63, 'a') + ".test", true, true}, Row{long_name + "x", true, false}}) {
    const auto u = udp_query(1, r.name, kDnsTypeA);
    EXPECT_EQ(u.has_value(), r.udp_ok) << r.name;
    if (!u) {
      // The two writers refuse with different messages and kinds: InvalidInput for UDP,
      // InvalidData for DoH.
      EXPECT_EQ(u.error().message, "invalid dns label");
      EXPECT_EQ(u.error().kind, IoErrorKind::InvalidInput);
    }
    const auto d = doh_query(r.name, kDnsTypeA);
    EXPECT_EQ(d.has_value(), r.doh_ok) << r.name;
    if (!d) {
      EXPECT_EQ(d.error().message, "name does not encode");
      EXPECT_EQ(d.error().kind, IoErrorKind::InvalidData);
    }
  }
}

TEST(DnsMessage, UdpReplies) {
  const auto replies = load_replies();
  ASSERT_FALSE(replies.empty());
  std::vector<IpAddress> sixty_five;
  // The ancount_65 reply must yield all 65 addresses, .1 through .65, in order.
  for (int i = 1; i <= 65; ++i)
    sixty_five.push_back(*IpAddress::parse("93.184.216." + std::to_string(i)));
  struct Row {
    const char* name;
    uint16_t type;
    std::optional<std::vector<IpAddress>> addresses;  // none: the error below
    const char* error;
  };
  // The UDP reader is lenient where the DoH reader below is not: a truncated reply still yields
  // its addresses, rcode 3 yields an empty list rather than an error, and records for another
  // owner are dropped.
  const std::vector<Row> rows{
      {"normal", kDnsTypeA, ips({"93.184.216.34", "93.184.216.35"}), ""},
      {"other_id", kDnsTypeA, std::nullopt, "dns response id mismatch"},
      {"qr_clear", kDnsTypeA, std::nullopt, "dns response does not answer the query"},
      {"tc_set", kDnsTypeA, ips({"93.184.216.34", "93.184.216.35"}), ""},
      {"rcode_3", kDnsTypeA, ips({}), ""},
      {"ancount_65", kDnsTypeA, sixty_five, ""},
      {"other_name", kDnsTypeA, std::nullopt, "dns response does not answer the query"},
      {"other_type", kDnsTypeA, std::nullopt, "dns response does not answer the query"},
      {"other_class", kDnsTypeA, std::nullopt, "dns response does not answer the query"},
      {"foreign_owner", kDnsTypeA, ips({}), ""},
      {"cname_chain", kDnsTypeA, ips({"104.16.0.5"}), ""},
      {"upper_case_echo", kDnsTypeA, ips({"93.184.216.34"}), ""},
      {"aaaa", kDnsTypeAaaa, ips({"2606:4700::1"}), ""},
      {"cut_short", kDnsTypeA, std::nullopt, "dns response truncated"},
  };
  for (const Row& r : rows) {
    const auto& bytes = replies.at(r.name).at("udp");
    // The id 0x1234 matches the fixtures, while the name differs from kName in case and has a
    // trailing dot, so name matching must ignore both.
    const auto got = parse_udp_reply(0x1234, "Svc.Example.Test.", r.type, bytes);
    if (r.addresses) {
      ASSERT_TRUE(got) << r.name << ": " << got.error().message;
      EXPECT_EQ(*got, *r.addresses) << r.name;
    } else {
      ASSERT_FALSE(got) << r.name;
      EXPECT_EQ(got.error().message, r.error) << r.name;
      EXPECT_EQ(got.error().kind, IoErrorKind::InvalidData) << r.name;
    }
  }
  // A two-byte reply is too short to hold a header and is refused.
  EXPECT_FALSE(parse_udp_reply(0x1234, kName, kDnsTypeA, std::vector<uint8_t>{0x12, 0x34}));
}

TEST(DnsMessage, DohReplies) {
  const auto replies = load_replies();
  using engine::AnswerRecord;
  struct Row {
    const char* name;
    uint16_t type;
    std::optional<std::vector<AnswerRecord>> records;  // none: refused
    std::optional<uint8_t> rcode;
  };
  const auto ip = [](const char* t) { return *IpAddress::parse(t); };
  // The DoH reader keeps each record's TTL and refuses truncated replies, the 65-answer reply and
  // any mismatch. Rcode 3 is refused but carries its rcode; the other refusals carry none.
  const std::vector<Row> rows{
      {"normal",
       kDnsTypeA,
       std::vector<AnswerRecord>{{ip("93.184.216.34"), 300}, {ip("93.184.216.35"), 200}},
       {}},
      {"other_id", kDnsTypeA, std::nullopt, {}},
      {"qr_clear", kDnsTypeA, std::nullopt, {}},
      {"tc_set", kDnsTypeA, std::nullopt, {}},
      {"rcode_3", kDnsTypeA, std::nullopt, 3},
      {"ancount_65", kDnsTypeA, std::nullopt, {}},
      {"other_name", kDnsTypeA, std::nullopt, {}},
      {"other_type", kDnsTypeA, std::nullopt, {}},
      {"other_class", kDnsTypeA, std::nullopt, {}},
      {"foreign_owner", kDnsTypeA, std::vector<AnswerRecord>{}, {}},
      {"cname_chain", kDnsTypeA, std::vector<AnswerRecord>{{ip("104.16.0.5"), 120}}, {}},
      {"aaaa", kDnsTypeAaaa, std::vector<AnswerRecord>{{ip("2606:4700::1"), 90}}, {}},
      {"aaaa", kDnsTypeA, std::nullopt, {}},  // asked A, the question says AAAA
      {"cut_short", kDnsTypeA, std::nullopt, {}},
  };
  for (const Row& r : rows) {
    const auto got = check_doh_reply(kName, r.type, replies.at(r.name).at("doh"));
    if (r.records) {
      ASSERT_TRUE(got) << r.name;
      EXPECT_EQ(*got, *r.records) << r.name;
    } else {
      ASSERT_FALSE(got) << r.name;
      EXPECT_EQ(got.error().rcode, r.rcode) << r.name;
    }
  }
  // Compression loops and pointers past the end are refused, not followed.
  std::vector<uint8_t> loop = *doh_query(kName, kDnsTypeA);
  loop[2] = 0x81;
  loop[7] = 1;  // one answer
  loop.insert(loop.end(),
              {0xc0, static_cast<uint8_t>(loop.size()), 0, 1, 0, 1, 0, 0, 0, 9, 0, 4, 1, 2, 3, 4});
  EXPECT_FALSE(check_doh_reply(kName, kDnsTypeA, loop));
}

}  // namespace
}  // namespace zq::engine_host
