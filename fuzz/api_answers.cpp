// zq-fuzz: service
// Service answer bodies through every small reader that takes them: the quota facts, the
// error-word test and reason, and the DeviceExists and Frame decoders. None may crash, and
// the readers must agree with each other.
#include "service/api_answers.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/reason_code.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zq::service;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  const Quota q = parse_quota(body);
  const bool word = has_error_word(400, body);
  if (has_error_word(399, body)) std::abort();
  const ReasonCode r = reason_of_error_body(body);
  if (r == ReasonCode::None) std::abort();
  // A body with an error word never reads as "no usable error body".
  if (word && r == ReasonCode::CpUnreachable) std::abort();
  auto exists = decode_device_exists(body);
  if (!exists && exists.error().find("struct DeviceExists") == std::string::npos) std::abort();
  auto frame = decode_frame(body);
  if (!frame && frame.error().find("struct Frame") == std::string::npos) std::abort();
  if (auto parsed = zq::json::parse(body, {.literal = true})) {
    (void)json_string_field(*parsed, "error");
    (void)json_array_field(*parsed, "epochs");
  }
  return 0;
}
