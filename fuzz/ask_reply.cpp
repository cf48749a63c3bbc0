// zq-fuzz: tools
// A service answer to a chat turn, printed: no crash, and no control character other than the
// line feed reaches the terminal, whether from the reply's blocks and actions or from a refusal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "tools/ask_chat.h"

namespace {

void check_printable(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f) std::abort();
    // U+0080 to U+009F in UTF-8.
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9f &&
        static_cast<unsigned char>(s[i + 1]) >= 0x80)
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zq::tools;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::ostringstream refusal;
  refusal << zq::strip_control_chars(ask_error_text(403, body, "support@example.test"));
  check_printable(refusal.str());
  auto reply = zq::json::parse(body);
  if (!reply) return 0;
  AskState state;
  std::ostringstream out;
  render_ask_reply(state, *reply, out);
  check_printable(out.str());
  for (size_t i = 1; i < state.actions.size(); ++i)
    if (!(state.actions[i - 1].first <= state.actions[i].first)) std::abort();
  return 0;
}
