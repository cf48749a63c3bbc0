// Signed country labels: the issuer's statement of the country a router reaches it from, handed
// back with an observation token and carried only to the service that signed it.
//
// Only the form of a label is checked here (is_valid_cc_label). Which bytes its signature covers
// is not fixed anywhere this code can rely on, so nothing here verifies it: any caller that ever
// decides something on `cc` must first verify `sig` under the catalog's label keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "base/json.h"

namespace zq::service {

// Fields in this order.
struct Label {
  std::string cc;   // the country code
  uint32_t d = 0;   // the UTC day number it was issued for
  std::string sig;  // 64 signature bytes in URL-safe base64 without padding (86 characters)
  bool operator==(const Label&) const = default;
};

// One label value: an object with exactly the members `cc` (text), `d` (an integer from 0 to
// 4,294,967,295) and `sig` (text), each once, or an array of those three values in order. Any
// other member, a missing or repeated one, or a value of the wrong type makes it unreadable; the
// error names "struct Label".
tl::expected<Label, std::string> read_label_value(const json::Json& value);
// The same from text: one JSON value and nothing after it.
tl::expected<Label, std::string> read_label(std::string_view text);

// `cc` is exactly two ASCII capital letters and `sig` exactly 86 characters, each an ASCII
// letter, digit, "-" or "_". The form only: `d` and the signature are not checked.
bool is_valid_cc_label(const Label& label);

}  // namespace zq::service
