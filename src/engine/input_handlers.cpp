// The handling of each input kind. Only the refusal of a host Request whose id carries the
// engine's own top bit is done here so far; the other kinds have no effect yet.
#include <type_traits>

#include "engine/engine.h"

namespace zq::engine {

std::optional<uint64_t> handle_input(EngineState& state, EngineInput&& input, EngineTime now) {
  (void)state;
  (void)now;
  return std::visit(
      [](auto& in) -> std::optional<uint64_t> {
        using T = std::decay_t<decltype(in)>;
        if constexpr (std::is_same_v<T, input::Request>) {
          // Ids with the top bit are the engine's own and are routed back inside it; a host
          // request carrying one would be answered to the wrong owner.
          if (in.id & kEngineRequestIdBit) return in.id;
        }
        return std::nullopt;
      },
      input);
}

}  // namespace zq::engine
