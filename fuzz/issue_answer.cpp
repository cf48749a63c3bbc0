// zq-fuzz: service
// Issuer answers through parse_issue_answer, then what it yields through decode_ticket_tag and
// finalize_ticket with a fixed ticket and key: nothing may crash, and nothing made from an
// answer the fuzzer wrote may become a voucher (it cannot hold the issuer's signature).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/encoding.h"
#include "service/ticket.h"
#include "support/rsa_fixture_key.h"

namespace {

using zq::testing::kFixtureRsaSpkiHex;

const zq::service::BlindTicket& fixed_ticket() {
  static const zq::service::BlindTicket t = [] {
    uint8_t next = 1;
    auto fill = [&next](std::span<uint8_t> out) {
      for (auto& b : out) b = next++;
      return true;
    };
    auto key = zq::hex_decode(kFixtureRsaSpkiHex);
    auto made = zq::service::blind_ticket("ep-fuzz", zq::service::Tier::Free, *key, fill);
    if (!made) std::abort();
    return *std::move(made);
  }();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zq::service;
  if (size < 2) return 0;
  const uint16_t status = static_cast<uint16_t>(data[0] == 0 ? 200 : 200 + data[0] * 2 + data[1]);
  std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  auto answer = parse_issue_answer(status, body);
  if (!answer) {
    if (answer.error() == ReasonCode::None) std::abort();
    return 0;
  }
  if (status != 200) std::abort();
  static const auto key = zq::hex_decode(kFixtureRsaSpkiHex);
  const auto tag =
      decode_ticket_tag(answer->tags.empty() ? "" : answer->tags.front(), !answer->tags.empty());
  for (const auto& sig : answer->sigs) {
    auto v = finalize_ticket(fixed_ticket(), sig, *key, answer->ticket_ttl.value_or(0), 1, tag, 0);
    if (v) std::abort();
  }
  return 0;
}
