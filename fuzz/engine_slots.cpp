// zq-fuzz: engine
// engine_new with arbitrary bytes in each stored slot. The bytes are a list of entries, each a
// slot byte, a two-byte big-endian length and that many bytes. Nothing may crash, the restored
// state keeps its bounds, and the reach document it writes reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "engine/engine_new.h"
#include "engine/report_records.h"
#include "engine/road_knowledge.h"

namespace {

using namespace zq::engine;

constexpr int64_t kNow = 1'800'000'000'000;

std::vector<StoredSlot> slots_of(const uint8_t* p, size_t n) {
  std::vector<StoredSlot> out;
  while (n >= 3) {
    const uint8_t number = static_cast<uint8_t>(p[0] % 8);
    size_t len = static_cast<size_t>(p[1]) << 8 | p[2];
    p += 3;
    n -= 3;
    if (len > n) len = n;
    out.push_back(StoredSlot{Bytes(p, p + len), number});
    p += len;
    n -= len;
  }
  return out;
}

void check(const EngineState& s) {
  if (s.road_knowledge.networks.size() > 8) std::abort();
  for (const auto& [key, n] : s.road_knowledge.networks)
    if (n.slow.size() > 8 || n.blocked.size() > 8) std::abort();
  const ReportState& r = s.report;
  if (r.ring.size() > 256 || r.sums.size() > 8 || r.labels.size() > 8 ||
      r.wallet.tokens.size() > 2 || r.wallet.tokens.size() != r.wallet.minted.size())
    std::abort();
  for (const auto& l : r.labels)
    if (!country_label_ok(l.cc, l.asn)) std::abort();
  if (s.report_outbox && s.report_outbox->body.size() > 262'144) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zq::RecordRing ring;
  const auto slots = slots_of(data, size);
  EngineState s =
      engine_new(true, 1, slots, kNow, EngineDeps{&ring, [](std::span<uint8_t>) { return true; }});
  check(s);
  // The reach document it writes reads back; a document read back once (which forgets what a
  // restart forgets, such as an old hint) is a fixed point.
  const std::string reach = write_reach(s);
  const auto slot_of = [](const std::string& doc) {
    return std::vector<StoredSlot>{{Bytes(doc.begin(), doc.end()), kSlotReach}};
  };
  const EngineDeps deps{&ring, [](std::span<uint8_t>) { return true; }};
  const std::string once = write_reach(engine_new(true, 1, slot_of(reach), kNow, deps));
  if (!restore_reach(reach, kNow) || !restore_reach(once, kNow)) std::abort();
  if (write_reach(engine_new(true, 1, slot_of(once), kNow, deps)) != once) std::abort();

  // The whole input as each document on its own.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)restore_reach(text, kNow);
  (void)restore_route_outbox(text, kNow);
  return 0;
}
