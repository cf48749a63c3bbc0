// zq-fuzz: strategy
// Outside text as a decider request: no crash; every answer is JSON with its five members in
// order, and the state it returns, fed back in a request, is accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "strategy/decider.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zq;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto answer = strategy::strategy_call(text);
  if (!answer) return 0;
  auto doc = json::parse(*answer, {.refuse_duplicates = true});
  if (!doc || !doc->is_object() || doc->size() != 5) std::abort();
  const char* members[] = {"actions", "state", "caps_add", "place_needed", "next_look_s"};
  size_t i = 0;
  for (auto it = doc->begin(); it != doc->end(); ++it, ++i) {
    if (it.key() != members[i]) std::abort();
  }
  json::Json again = {{"now", 1}, {"state", (*doc)["state"]}};
  if (!strategy::strategy_call(json::dump_line(again))) std::abort();
  return 0;
}
