// Report records as the route_outbox slot holds them, and the ring they are added to.
#include "engine/report_records.h"

#include <gtest/gtest.h>

#include <string>

namespace zq::engine {
namespace {

// Every case goes through read_report_record from one base line that holds each required member.
// The test then changes one member at a time and lists lines that must be refused.
TEST(ReportRecord, ExactNamesAndWords) {
  const std::string base =
      R"("d":7,"road":"relay","fam":"v4","ech":"na","out":"works","bsb":0,"dir":"unknown")";
  // Wraps the members in braces and parses them as JSON. A parse failure marks the case failed;
  // otherwise the parsed value goes straight to read_report_record, whose optional result is
  // returned.
  auto read = [](const std::string& members) {
    const auto v = json::parse("{" + members + "}");
    EXPECT_TRUE(v) << members;
    return read_report_record(*v);
  };
  // The base has no "id", so that field stays nullopt. "relay" sits at index 2 of the road words
  // below, so road reads 2.
  EXPECT_EQ(read(base), (Record{7, 2, std::nullopt, 0, 0, 0, 0, 0}));
  EXPECT_EQ(read(base + R"(,"id":"r-1")")->id, "r-1");

  // A word's position in its list is the number the reader must give. For example, "cdn_relay" at
  // index 3 must read as road 3, and "both" at index 3 as dir 3.
  struct Word {
    const char* member;
    std::vector<const char*> words;  // in value order
  } words[] = {
      {"road",
       {"direct", "front", "relay", "cdn_relay", "udp", "tcp", "transit", "carrier", "meet",
        "peer"}},
      {"fam", {"v4", "v6"}},
      {"ech", {"na", "accepted", "rejected", "unsupported"}},
      {"out",
       {"works", "blocked_handshake", "blocked_after_handshake", "stalled", "reset", "timeout",
        "slow"}},
      {"dir", {"unknown", "up", "down", "both"}},
  };
  for (const auto& w : words) {
    for (size_t i = 0; i < w.words.size(); ++i) {
      // Parses the base, overwrites one member, dumps it as one line and cuts off the outer braces
      // so that read can wrap it again.
      const std::string replaced = [&] {
        auto v = *json::parse("{" + base + "}");
        v[w.member] = w.words[i];
        std::string line = json::dump_line(v);
        return line.substr(1, line.size() - 2);
      }();
      const auto r = read(replaced);
      ASSERT_TRUE(r) << w.member << " " << w.words[i];
      // Picks the Record field that belongs to the member being varied; the last branch serves
      // "dir".
      const uint8_t got = std::string_view(w.member) == "road"  ? r->road
                          : std::string_view(w.member) == "fam" ? r->fam
                          : std::string_view(w.member) == "ech" ? r->ech
                          : std::string_view(w.member) == "out" ? r->out
                                                                : r->dir;
      EXPECT_EQ(got, i) << w.member << " " << w.words[i];
    }
  }

  // In order: a word in the wrong case, no "dir", an unknown member "x", bsb of 256 (past one
  // byte), a negative d, d of 4294967296 (one past the 32-bit range), "fam" as a number, and "id"
  // as a number.
  const char* refused[] = {
      R"("d":7,"road":"Relay","fam":"v4","ech":"na","out":"works","bsb":0,"dir":"unknown")",
      R"("d":7,"road":"relay","fam":"v4","ech":"na","out":"works","bsb":0)",
      R"("d":7,"road":"relay","fam":"v4","ech":"na","out":"works","bsb":0,"dir":"unknown","x":1)",
      R"("d":7,"road":"relay","fam":"v4","ech":"na","out":"works","bsb":256,"dir":"unknown")",
      R"("d":-1,"road":"relay","fam":"v4","ech":"na","out":"works","bsb":0,"dir":"unknown")",
      R"("d":4294967296,"road":"relay","fam":"v4","ech":"na","out":"works","bsb":0,"dir":"up")",
      R"("d":7,"road":"relay","fam":1,"ech":"na","out":"works","bsb":0,"dir":"unknown")",
      R"("d":7,"road":"relay","fam":"v4","ech":"na","out":"works","bsb":0,"dir":"up","id":5)",
  };
  for (const char* r : refused) EXPECT_FALSE(read(r)) << r;
}

TEST(ReportRing, DuplicatesAndEviction) {
  ReportState r;
  const Record a{1, 0, std::nullopt, 0, 0, 0, 0, 0};
  Record b = a;
  b.id = "x";
  add_report_record(r, 1, a, 10);
  // Clears the flag so the next line shows whether a duplicate sets it again.
  r.outbox_changed = false;
  add_report_record(r, 1, a, 11);  // the same record of the same network
  // The same record from the same network is not added again and leaves the outbox flag down.
  EXPECT_EQ(r.ring.size(), 1u);
  EXPECT_FALSE(r.outbox_changed);
  add_report_record(r, 2, a, 12);  // of another network
  // b differs from a only in its id, which is enough to make it a new record.
  add_report_record(r, 1, b, 13);
  EXPECT_EQ(r.ring.size(), 3u);
  EXPECT_TRUE(r.outbox_changed);
  // The skipped duplicate took no sequence number, so b, the third accepted add, carries 3 along
  // with network 1 and time 13.
  EXPECT_EQ(r.ring.back(), (ReportEntry{b, 3, 1, 13}));

  auto of_day = [](uint32_t d) {
    Record rec;
    rec.d = d;
    return rec;
  };
  // Each record has a different day, so none is a duplicate; the loop fills the ring to 256
  // entries, with seqs up to 256.
  for (uint32_t d = 100; r.ring.size() < 256; ++d) add_report_record(r, 3, of_day(d), 20);
  add_report_record(r, 3, of_day(99), 30);  // the 257th evicts the oldest
  ASSERT_EQ(r.ring.size(), 256u);
  // The ring holds at most 256 entries and drops the oldest first: after seq 1 leaves, the front
  // is seq 2 and the back is 257.
  EXPECT_EQ(r.ring.front().seq, 2u);
  EXPECT_EQ(r.ring.back().seq, 257u);
}

// In these cases only two uppercase letters with a nonzero second argument pass; "XX" is refused
// even though its shape fits.
TEST(ReportLabels, CountryLabelOk) {
  EXPECT_TRUE(country_label_ok("DE", 1));
  EXPECT_FALSE(country_label_ok("de", 1));
  EXPECT_FALSE(country_label_ok("XX", 1));
  EXPECT_FALSE(country_label_ok("DE", 0));
  EXPECT_FALSE(country_label_ok("DEU", 1));
  EXPECT_FALSE(country_label_ok("D", 1));
}

}  // namespace
}  // namespace zq::engine
