// Log and debug forms of what crosses between the engine and its host. Requests print through
// the redacting form of service::ApiRequest; stream bytes, slot documents and catalog texts
// print as their length only.
#pragma once

#include <fmt/format.h>

#include <string>

#include "engine/engine_types.h"

namespace zq::engine {

std::string describe(const EngineInput& input);
std::string describe(const HostCommand& command);
std::string describe(const EngineEvent& event);

}  // namespace zq::engine

template <>
struct fmt::formatter<zq::engine::EngineInput> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const zq::engine::EngineInput& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(zq::engine::describe(v), ctx);
  }
};
template <>
struct fmt::formatter<zq::engine::HostCommand> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const zq::engine::HostCommand& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(zq::engine::describe(v), ctx);
  }
};
