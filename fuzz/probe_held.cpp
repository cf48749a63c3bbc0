// zq-fuzz: tools
// Hold files as a killed run, another program or a hand may leave them: never a crash; a file that
// reads gives a session whose credentials hold together, and writing that session out again reads
// back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/probe_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto session = zq::tools::parse_held(text);
  if (!session) return 0;
  if (session->tcp && session->tcp->key.size() != 32) std::abort();
  const zq::SecretText once = zq::tools::held_text(*session);
  const auto again = zq::tools::parse_held(once.view());
  if (!again) std::abort();
  if (zq::tools::held_text(*again).view() != once.view()) std::abort();
  return 0;
}
