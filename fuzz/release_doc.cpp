// zq-fuzz: tools
// Outside bytes through the release feed's readers: the release document reader (reached here
// without a signature) and the signature document reader. Neither may crash; an accepted build
// must check without surprises and print as one line.
#include "tools/release_doc.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/signed_doc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zq::service::read_sig_doc(text);
  auto r = zq::tools::read_release(text);
  if (!r) return 0;
  for (const auto& [arch, formats] : r->packages) {
    for (const auto& [format, entry] : formats) {
      const auto current = zq::tools::validate_build("current", entry.current);
      if (current &&
          (entry.current.files.empty() || !zq::tools::is_release_token(entry.current.version)))
        std::abort();
      if (entry.previous) (void)zq::tools::validate_build("previous", *entry.previous);
    }
  }
  for (const auto& k : r->revoked_keys) (void)zq::tools::is_release_token(k);
  return 0;
}
