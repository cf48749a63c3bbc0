// The end of a step's answers: each answer finish_request held goes, in the order it was
// finished, to the part that asked for it (the route batch, the route hint, the report outbox),
// and every host answer books its outcome for its role.
#include <algorithm>
#include <utility>

#include "engine/engine.h"
#include "engine/engine_internal.h"
#include "engine/hint_answer.h"

namespace zq::engine {
namespace {

// The stored hint follows only an answer for the network the engine is still on.
void on_hint_answer(EngineState& s, const event::Response& r) {
  const HintRequest asked = *s.report.hint_in_flight;
  s.report.hint_in_flight.reset();
  if (!s.network_key || *s.network_key != asked.network_key || !r.outcome ||
      r.outcome->status != 200)
    return;
  auto answer = read_hint_answer(r.outcome->body);
  if (!answer || answer->v != 1) {
    s.hint = HintState{std::nullopt, asked.network_key};
    return;
  }
  if (answer->net) store_country_label(s, answer->net->cc, answer->net->asn);
  s.hint = HintState{std::move(answer->slice), asked.network_key};
}

bool host_request_id(const EngineState& s, uint64_t id) {
  return (id & kEngineRequestIdBit) == 0 || (id & ~kEngineRequestIdBit) >= s.request_counter;
}

void book_host_request(EngineState& s, const event::Response& r, EngineTime now) {
  auto it = std::find_if(s.request_roles.begin(), s.request_roles.end(),
                         [&](const auto& pair) { return pair.first == r.id; });
  if (it == s.request_roles.end()) return;
  const service::HostRole role = it->second;
  s.request_roles.erase(it);
  if (r.outcome) {
    clear_role_retry(s, role);
    outbox_retry_now(s, now, false);
  } else if (r.outcome.error() != service::ReasonCode::CpInternal) {
    schedule_role_retry(s, role, now);
  }
}

// True when the response is consumed.
bool claim_response(EngineState& s, const event::Response& r, EngineTime now) {
  const bool hint = s.report.hint_in_flight && s.report.hint_in_flight->id == r.id;
  if (!hint && s.report.batch_request_id == r.id) {
    route_batch_result(s, r, now);
    return true;
  }
  if (hint) {
    on_hint_answer(s, r);
    return true;
  }
  if (host_request_id(s, r.id)) {
    book_host_request(s, r, now);
    return false;
  }
  if (s.report_outbox && s.report_outbox->in_flight && s.report_outbox->request_id == r.id)
    on_outbox_answer(s, r.outcome, now);
  return true;
}

}  // namespace

void settle_answers(EngineState& state, EngineTime now) {
  std::vector<HeldAnswer> held = std::exchange(state.held_answers, {});
  size_t inserted = 0;
  for (HeldAnswer& h : held) {
    const size_t end = state.actions.size();
    if (!claim_response(state, h.response, now) && !h.in_actions)
      state.actions.emplace_back(EngineEvent{std::move(h.response)});
    // What booking added goes where the answer was finished, ahead of a host answer there.
    const size_t at = std::min(h.position + inserted, end);
    std::rotate(state.actions.begin() + static_cast<ptrdiff_t>(at),
                state.actions.begin() + static_cast<ptrdiff_t>(end), state.actions.end());
    inserted += state.actions.size() - end;
  }
}

}  // namespace zq::engine
