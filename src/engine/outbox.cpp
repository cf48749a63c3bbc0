// The report outbox's slot and retries, and the capability step for kept connections. They
// come with the capabilities and the outbox; what is here is what the input handlers and the
// tick need, and the backoff that the race budget shares with the outbox.
#include <algorithm>
#include <limits>

#include "engine/engine_internal.h"

namespace zq::engine {
namespace {
__extension__ typedef unsigned __int128 u128;
}

EngineTime report_backoff(const BackoffTable& table, uint32_t n, uint64_t r) {
  const uint32_t k = std::min<uint32_t>(n, 30);
  EngineTime grown = 0;
  if (__builtin_mul_overflow(table.base, EngineTime{1} << k, &grown))
    grown = table.base < 0 ? std::numeric_limits<EngineTime>::min()
                           : std::numeric_limits<EngineTime>::max();
  EngineTime span = std::min(table.cap, grown);
  if (span < 1) span = 0;
  const auto draw = static_cast<u128>(static_cast<uint64_t>(span)) * r >> 64;
  return sat_add(table.floor, static_cast<EngineTime>(draw));
}

void outbox_step(EngineState& s, EngineTime now) {
  (void)s;
  (void)now;
}

bool probe_trust(const EngineState& s, std::string_view host, const ConnectPlan& plan) {
  (void)s;
  (void)host;
  (void)plan;
  return false;
}

void remember_probe(EngineState& s, uint64_t stream_id, const ConnectPlan& plan,
                    std::string_view host) {
  (void)s;
  (void)stream_id;
  (void)plan;
  (void)host;
}

void write_country_caps(EngineState& s) { (void)s; }

void count_new_records(EngineState& s) { (void)s; }

void persist_outbox(EngineState& s) { (void)s; }

void outbox_retry_now(EngineState& s, EngineTime now) {
  if (s.report_outbox && !s.report_outbox->in_flight) s.report_outbox->next_attempt = now;
  s.role_not_before.erase(service::HostRole::Report);
}

bool capability_accepts(EngineState& s, const PoolKey& key, const service::ApiResponse& answer,
                        std::string_view country) {
  (void)s;
  (void)key;
  (void)answer;
  (void)country;
  return true;
}

}  // namespace zq::engine
