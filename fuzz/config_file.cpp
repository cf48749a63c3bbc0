// zq-fuzz: cli
// Configuration text from a file or from the service's session answer through the parser and the
// value readers it uses. Beyond not crashing: an accepted interval, padding range or endpoint
// must read back as itself from its own text form, and an error always names its line.
#include "cli/config_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "uapi/value_types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto cfg = zq::cli::parse_config(text);
  if (!cfg) {
    if (cfg.error().line == 0 || cfg.error().message.empty()) std::abort();
  } else {
    for (const auto& peer : cfg->peers)
      if (peer.persistent_keepalive.on() && peer.persistent_keepalive.value == 0) std::abort();
  }

  if (const auto iv = zq::uapi::parse_interval(text)) {
    const auto again = zq::uapi::parse_interval(iv->to_string());
    // Text forms drop nanoseconds below a millisecond, which the parser never produces.
    if (!again || !(*again == *iv)) std::abort();
  }
  if (const auto pad = zq::uapi::parse_padding_range(text)) {
    if (pad->min > pad->max) std::abort();
    const auto again = zq::uapi::parse_padding_range(pad->to_string());
    if (!again || !(*again == *pad)) std::abort();
  }
  if (const auto ep = zq::cli::parse_endpoint(text)) {
    if (const auto* sa = std::get_if<zq::SocketAddr>(&*ep)) {
      const auto again = zq::cli::parse_endpoint(sa->to_string());
      if (!again || !(*again == *ep)) std::abort();
    }
  }
  (void)zq::uapi::parse_obfuscation_mode(text);
  return 0;
}
