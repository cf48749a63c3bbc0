// zq-fuzz: agent
// Outside text as state.json: no crash; whatever reads is written back in the one pretty form,
// and that text reads as the same State.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/state.h"
#include "agent/state_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zq::agent;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = parse_state(text);
  if (!state) return 0;
  const std::string written = render_state(*state);
  auto again = parse_state(written);
  if (!again || !test::same_state(*again, *state)) std::abort();
  // The form is stable: writing what was read back gives the same bytes.
  if (render_state(*again) != written) std::abort();
  return 0;
}
