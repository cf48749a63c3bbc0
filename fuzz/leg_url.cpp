// zq-fuzz: carrier
// Leg URLs and extra headers through parse_leg_url and valid_extra_header: nothing may crash, an
// accepted URL gives a non-empty host and a path starting with "/", and neither the Host value
// nor the path holds a byte that could end the request line or a header; an accepted header
// holds no CR, LF or NUL. The input is a URL, then after the first NUL a name, then a value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "carrier/leg_dialer.h"

namespace {

bool breaks_lines(std::string_view s) {
  return s.find_first_of(std::string_view(" \r\n\0", 4)) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zq::carrier;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t cut = in.find('\0');
  const std::string_view url = in.substr(0, cut);
  if (auto u = parse_leg_url(url)) {
    if (u->host.empty() || u->path.empty() || u->path.front() != '/') std::abort();
    if (breaks_lines(u->authority) || breaks_lines(u->path)) std::abort();
    if (u->authority.find('@') != std::string::npos) std::abort();
  }
  if (cut == std::string_view::npos) return 0;
  const std::string_view rest = in.substr(cut + 1);
  const size_t cut2 = rest.find('\0');
  const std::string_view name = rest.substr(0, cut2);
  const std::string_view value = cut2 == std::string_view::npos ? "" : rest.substr(cut2 + 1);
  if (valid_extra_header(name, value)) {
    if (name.empty() || breaks_lines(name)) std::abort();
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) std::abort();
  }
  return 0;
}
