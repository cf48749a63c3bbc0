// The answer of GET "/v1/route/hint": the network's country and AS number, and the slice of
// roads the service suggests for it today. Outside input: every member is read at most once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "engine/engine_state.h"

namespace zq::engine {

struct HintNet {
  std::string cc;
  uint32_t asn = 0;
  bool operator==(const HintNet&) const = default;
};

struct HintAnswer {
  uint8_t v = 0;
  std::optional<HintNet> net;
  std::optional<HintSlice> slice;
  bool operator==(const HintAnswer&) const = default;
};

// An object with "v" and optionally "net" and "slice" (either may be null), or the array
// [v, net, slice]. "net" is {"cc": text, "asn": u32} and nothing else; "slice" is {"d": day,
// "t0": [road names], "fam_first": "v4" | "v6" | null (optional), "udp_policed": bool}. The
// error names what was wrong.
tl::expected<HintAnswer, std::string> read_hint_answer(std::string_view body);

}  // namespace zq::engine
