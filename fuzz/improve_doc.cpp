// zq-fuzz: strategy
// Outside text as a decider request: reading never crashes, and a state written and read back is
// the same state; a place member is read as a place document without crashing.
#include "strategy/improve_doc.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zq::strategy;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto in = parse_improve_in(text);
  (void)parse_s2_half(text);
  if (!in) return 0;
  auto back = read_improve_state(
      zq::json::parse(zq::json::dump_line(improve_state_json(in->state))).value());
  if (!back || !(*back == in->state)) std::abort();
  if (in->place) (void)read_place_in(*in->place);
  return 0;
}
