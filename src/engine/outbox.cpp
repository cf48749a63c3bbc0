// The report outbox's slot and retries, and the capability step for kept connections. They
// come with the capabilities and the outbox; what is here is what the input handlers need.
#include "engine/engine_internal.h"

namespace zq::engine {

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
