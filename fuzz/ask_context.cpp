// zq-fuzz: tools
// Outside text as zq ask's context file: no crash; whatever reads is written in its one-line
// form, and that form reads back to the same state and writes the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/ask_chat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zq::tools;
  const AskState state =
      parse_ask_state(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string written = ask_state_text(state);
  const AskState again = parse_ask_state(written);
  if (ask_state_text(again) != written) std::abort();
  if (again.ctx != state.ctx || again.pending_event != state.pending_event ||
      again.actions.size() != state.actions.size())
    std::abort();
  return 0;
}
