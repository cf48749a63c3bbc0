// zq-fuzz: agent
// Outside text as zq.conf. The first two bytes choose a patch, the rest is the file: parsing never
// crashes; the file rewritten with the patch parses to the patched values with every other setting
// as the old file had it; and rewriting that result again changes no byte.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/settings.h"

namespace {

using zq::agent::Patch;
using zq::agent::RouterSettings;
using zq::service::HopsMode;

struct HopsChoice {
  const char* word;
  HopsMode mode;
};
constexpr std::array<HopsChoice, 6> kHops{{{"single", HopsMode::Single},
                                           {"Automatic", HopsMode::Automatic},
                                           {"ALWAYS", HopsMode::Always},
                                           {"always_three", HopsMode::AlwaysThree},
                                           {"three", HopsMode::AlwaysThree},
                                           {"", HopsMode::Single}}};  // the last: no hops member

// One choice in [0, base) taken from `byte`, which keeps what is left for the next.
unsigned take(unsigned& byte, unsigned base) {
  const unsigned v = byte % base;
  byte /= base;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zq::agent;
  if (size < 2) {
    (void)parse_settings(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
  }
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  unsigned a = data[0];
  unsigned b = data[1];

  Patch patch;
  RouterSettings want = parse_settings(text);
  if (const unsigned h = take(a, kHops.size()); h + 1 < kHops.size()) {
    patch.hops = kHops[h].word;
    want.hops = kHops[h].mode;
  }
  if (const unsigned r = take(a, 3); r != 0) {
    patch.rotation = r == 1 ? "Automatic" : "off";
    want.rotation_off = r == 2;
  }
  if (const unsigned n = take(a, 3); n != 0) {
    patch.network_aware = n == 1;
    // Every Routing line gives way to the one written, so neither earlier word survives.
    want.manual = n == 2;
    want.routing_auto = n == 1;
  }
  if (const unsigned s = take(b, 3); s != 0) {
    patch.auto_switch = s == 1;
    want.auto_switch_off = s == 2;
  }
  if (const unsigned d = take(b, kDnsPresets.size() + 1); d != 0) {
    patch.dns = std::string(kDnsPresets[d - 1].name);
    want.dns = static_cast<uint8_t>(d - 1);
  }

  auto lines = patch_to_setting_lines(patch);
  if (!lines) std::abort();
  const std::string rewritten = rewrite_settings(text, *lines);
  if (parse_settings(rewritten) != want) std::abort();
  if (rewrite_settings(rewritten, *lines) != rewritten) std::abort();
  return 0;
}
