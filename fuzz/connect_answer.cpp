// zq-fuzz: service
// Connect answers (status 200) through parse_connect_answer, then what it yields through the
// hop helpers and the dial plan in every mode: nothing may crash, a refusal is always
// cp.bad_request, and no text that was read holds a control character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/connect.h"

namespace {

void check_text(std::string_view s) {
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zq::service;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto answer = parse_connect_answer(200, body);
  if (!answer) {
    if (answer.error() != ReasonCode::CpBadRequest) std::abort();
    return 0;
  }
  check_text(answer->session_secret.view());
  for (const Hop& h : answer->hops) {
    check_text(h.endpoint);
    check_text(h.pubkey);
    for (const auto& ip : h.allowed_ips) check_text(ip);
  }
  const Hop* exit = exit_hop(answer->hops);
  if ((exit == nullptr) != answer->hops.empty()) std::abort();
  for (uint32_t mode = 0; mode < 4; ++mode) {
    for (bool allowed : {false, true}) {
      auto plan = plan_hop_endpoints(answer->hops, mode, RotationRecord{60}, allowed);
      if (!plan) {
        if (!answer->hops.empty()) std::abort();
        continue;
      }
      if (plan->ports && !plan->via_entry) std::abort();
      if (plan->rotation.on && !plan->ports && plan->via_entry) std::abort();
    }
  }
  return 0;
}
