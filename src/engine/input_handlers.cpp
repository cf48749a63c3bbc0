// Hands each input to the handler of its kind.
#include <type_traits>

#include "engine/engine.h"
#include "engine/engine_internal.h"

namespace zq::engine {

std::optional<uint64_t> handle_input(EngineState& state, EngineInput&& input, EngineTime now) {
  return std::visit(
      [&](auto& in) -> std::optional<uint64_t> {
        using T = std::decay_t<decltype(in)>;
        if constexpr (std::is_same_v<T, input::Request>) {
          // Ids with the top bit are the engine's own and are routed back inside it; a host
          // request carrying one would be answered to the wrong owner.
          if (in.id & kEngineRequestIdBit) return in.id;
          handle_request(state, in, now);
        } else if constexpr (std::is_same_v<T, input::Catalog>) {
          handle_catalog(state, in);
        } else if constexpr (std::is_same_v<T, input::PlanRequest>) {
          handle_plan_request(state, in, now);
        } else if constexpr (std::is_same_v<T, input::PlanOutcome>) {
          handle_plan_outcome(state, in, now);
        } else if constexpr (std::is_same_v<T, input::CountryQuery>) {
          handle_country_query(state, in, now);
        } else if constexpr (std::is_same_v<T, input::Fetch>) {
          handle_fetch(state, in, now);
        } else if constexpr (std::is_same_v<T, input::Queue>) {
          handle_queue(state, in, now);
        } else if constexpr (std::is_same_v<T, input::Cancel>) {
          handle_cancel(state, in);
        } else if constexpr (std::is_same_v<T, input::StreamSend>) {
          handle_stream_send(state, in);
        } else if constexpr (std::is_same_v<T, input::Reporting>) {
          handle_reporting(state, in);
        } else if constexpr (std::is_same_v<T, input::ReportAuth>) {
          handle_report_auth(state, in, now);
        } else if constexpr (std::is_same_v<T, input::RouteHints>) {
          handle_route_hints(state, in);
        } else if constexpr (std::is_same_v<T, input::ReportTokens>) {
          handle_report_tokens(state, in, now);
        } else if constexpr (std::is_same_v<T, HostEvent>) {
          handle_host_event(state, in, now);
        } else if constexpr (std::is_same_v<T, input::StreamEvent>) {
          handle_stream_event(state, in, now);
        } else if constexpr (std::is_same_v<T, input::EchGateUpdate>) {
          // The gate belongs to the network the engine stands on when the verdict arrives.
          if (state.network_key) set_ech_gate(state, *state.network_key, in.gate);
        }
        return std::nullopt;
      },
      input);
}

}  // namespace zq::engine
