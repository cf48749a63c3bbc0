/*
 * Checks how the evidence builder turns a stored label record and its items into one JSON request
 * document, and when it declines. The helpers make a store with request id 77, a 16-byte session
 * and label threshold 2. Its record's items all come from network 0x1122334455667788, and its text
 * key is that value in hex. evidence_for is the entry point: it checks the caller's network key
 * and usage, then consumes the stored record and the request id. build_evidence takes an explicit
 * record and item list, so a case can vary them. A last table pins the per-road policy check.
 */
#include "engine/evidence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zq::engine {
namespace {

constexpr uint64_t kEvidenceNet = 0x1122334455667788;
const std::string kSig(86, 'A');

// The default item has road 1, out 3, dir 3, family 1, count 3 and road_id bytes 0 to 15, all on
// the test network. The first test's expected words "tcp", "stalled", "both" and "v6", and its
// "bsb":3, come from these values.
EvidenceItem item(uint8_t road = 1, uint8_t out = 3, uint8_t dir = 3, uint8_t family = 1) {
  EvidenceItem i;
  i.family = family;
  i.road = road;
  i.dir = dir;
  i.out = out;
  for (uint8_t b = 0; b < 16; ++b) i.road_id[b] = b;
  i.count = 3;
  i.network_key = kEvidenceNet;
  return i;
}

// One label with country DE, value 20000 and the 86-character signature, counted once, learned on
// the test network and eligible; the items are copies of the default item.
LabelRecord label_record(size_t items = 1) {
  LabelRecord r;
  r.network_key_text = "1122334455667788";
  r.label = service::Label{"DE", 20'000, kSig};
  r.label_count = 1;
  r.learned_on = kEvidenceNet;
  r.eligible = true;
  r.items.assign(items, item());
  return r;
}

EvidenceStore store_with(LabelRecord record) {
  EvidenceStore s;
  s.pending_request_id = 77;
  for (uint8_t b = 0; b < 16; ++b) s.session[b] = static_cast<uint8_t>(0xa0 + b);
  s.label_threshold = 2;
  s.record = std::move(record);
  return s;
}

TEST(Evidence, DocumentMembersInOrderWithTheLabel) {
  EvidenceStore store = store_with(label_record());
  // Usage 65536 is the least that builds; the WhatEvidenceFor table shows 65535 refused.
  const auto req = evidence_for(store, "1122334455667788", 65'536);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->document,
            R"({"v":1,"cc":{"cc":"DE","d":20000,"sig":")" + kSig +
                R"("},"items":[{"rc":"AAECAwQFBgcICQoLDA0ODw","road":"tcp","fam":"v6",)"
                R"("out":"stalled","bsb":3,"dir":"both"}]})");
  EXPECT_EQ(req->request_id, 77);
  EXPECT_EQ(req->network_key_text, "1122334455667788");
  // The request carries the store's 16-byte session unchanged, compared here with a freshly built
  // store's.
  EXPECT_EQ(req->session, store_with(label_record()).session);
  EXPECT_EQ(store.pending_request_id, -1) << "the request id is taken";
  EXPECT_FALSE(store.record) << "the record is used once";
}

TEST(Evidence, CodesOutsideTheirListsTakeTheDefaultWords) {
  EvidenceStore store = store_with(label_record());
  // Mixed codes: road 9 and out 9 give "udp" and "works", family 2 gives "v4" as family 0 does,
  // dir 0, 1 and 2 give "unknown", "up" and "down", road 2 and 3 give "transit" and "cdn", and out
  // 6 and 1 give "slow" and "blocked_handshake".
  const std::vector<EvidenceItem> items = {item(9, 9, 0, 2), item(2, 6, 1, 0), item(3, 1, 2, 0)};
  LabelRecord r = label_record();
  // Without a label the document has no "cc" member: "v" is followed directly by "items".
  r.label.reset();
  const auto req = build_evidence(store, r, items);
  ASSERT_TRUE(req);
  const std::string rc = R"("rc":"AAECAwQFBgcICQoLDA0ODw",)";
  EXPECT_EQ(req->document,
            R"({"v":1,"items":[{)" + rc + R"("road":"udp","fam":"v4","out":"works","bsb":3,)" +
                R"("dir":"unknown"},{)" + rc +
                R"("road":"transit","fam":"v4","out":"slow","bsb":3,"dir":"up"},{)" + rc +
                R"("road":"cdn","fam":"v4","out":"blocked_handshake","bsb":3,"dir":"down"}]})");
}

TEST(Evidence, TheLabelGoesOnlyWithItsOwnNetworkAndEnoughCounts) {
  struct Case {
    const char* name;
    void (*change)(LabelRecord&, std::vector<EvidenceItem>&);
    bool with_cc;
  } cases[] = {
      {"as built", [](LabelRecord&, std::vector<EvidenceItem>&) {}, true},
      {"label from another network",
       [](LabelRecord& r, std::vector<EvidenceItem>&) { r.learned_on = 1; }, false},
      {"items of two networks",
       [](LabelRecord&, std::vector<EvidenceItem>& i) { i[1].network_key = 1; }, false},
      {"no label", [](LabelRecord& r, std::vector<EvidenceItem>&) { r.label.reset(); }, false},
      {"count below the threshold",
       [](LabelRecord& r, std::vector<EvidenceItem>&) { r.label_count = 0; }, false},
      {"count saturates",
       [](LabelRecord& r, std::vector<EvidenceItem>&) { r.label_count = INT32_MAX; }, true},
  };
  // The label goes in only when it exists, was learned on the network of every item and its count
  // passes the threshold. label_count 1 against threshold 2 still passes, 0 fails, and INT32_MAX
  // passes too.
  for (const auto& c : cases) {
    LabelRecord r = label_record(2);
    // The items are copied out before the change so a case can move one item to another network
    // without touching the record.
    std::vector<EvidenceItem> items = r.items;
    c.change(r, items);
    EvidenceStore store = store_with(r);
    const auto req = build_evidence(store, r, items);
    ASSERT_TRUE(req) << c.name;
    EXPECT_EQ(req->document.find(R"("cc":{)") != std::string::npos, c.with_cc) << c.name;
  }
}

TEST(Evidence, AnOversizedDocumentIsNeverSentButItsRecordIsUsedUp) {
  EvidenceStore store = store_with(label_record(100));
  // A hundred items make the document too large: nothing is built and the record is consumed, but
  // request id 77 is kept for a later document.
  EXPECT_FALSE(evidence_for(store, "1122334455667788", 1'000'000));
  EXPECT_FALSE(store.record);
  EXPECT_EQ(store.pending_request_id, 77) << "the id waits for a document that fits";
  // The largest count that fits still goes.
  LabelRecord fits = label_record(15);
  EvidenceStore again = store_with(fits);
  const auto req = build_evidence(again, fits, fits.items);
  ASSERT_TRUE(req);
  EXPECT_LE(req->document.size(), kMaxEvidenceDocument);
}

TEST(Evidence, WhatEvidenceForNeeds) {
  struct Case {
    const char* name;
    const char* key;
    uint64_t usage;
    void (*change)(EvidenceStore&);
    bool built, record_kept;
  } cases[] = {
      {"all there", "1122334455667788", 65'536, [](EvidenceStore&) {}, true, false},
      {"another network", "0000000000000001", 65'536, [](EvidenceStore&) {}, false, true},
      {"usage short", "1122334455667788", 65'535, [](EvidenceStore&) {}, false, false},
      {"not eligible", "1122334455667788", 65'536,
       [](EvidenceStore& s) { s.record->eligible = false; }, false, false},
      {"no items", "1122334455667788", 65'536, [](EvidenceStore& s) { s.record->items.clear(); },
       false, false},
      {"no request id", "1122334455667788", 65'536,
       [](EvidenceStore& s) { s.pending_request_id = -1; }, false, false},
  };
  for (const auto& c : cases) {
    EvidenceStore store = store_with(label_record());
    c.change(store);
    // Only a foreign network key leaves the record in place. Every other refusal (short usage, not
    // eligible, no items, no request id) still consumes it.
    EXPECT_EQ(evidence_for(store, c.key, c.usage).has_value(), c.built) << c.name;
    EXPECT_EQ(store.record.has_value(), c.record_kept) << c.name;
  }
}

TEST(Evidence, RoadAllowedByPolicy) {
  struct Case {
    uint8_t road, own, on, mask;
    bool want;
  } cases[] = {
      {0, 0, 1, 0x01, true},  {0, 0, 0, 0x01, false}, {0, 0, 2, 0x01, false},
      {0, 0, 1, 0x02, false}, {2, 1, 1, 0x04, true},  {2, 0, 1, 0x04, false},
      {2, 1, 1, 0x03, false}, {3, 0, 1, 0x08, true},  {8, 1, 1, 0xff, false},
  };
  // From the rows: on must be exactly 1, and the bit 1 << road must be set in road_mask. Road 2
  // also needs own, while roads 0 and 3 pass with own 0. Road 8 has no bit in an 8-bit mask, so
  // even 0xff refuses it.
  for (const auto& c : cases) {
    EvidencePolicyEntry e;
    e.own = c.own;
    e.on = c.on;
    e.road_mask = c.mask;
    EXPECT_EQ(evidence_road_allowed(c.road, e), c.want)
        << int(c.road) << " own " << int(c.own) << " on " << int(c.on) << " mask " << int(c.mask);
  }
}

}  // namespace
}  // namespace zq::engine
