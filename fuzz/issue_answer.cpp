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

namespace {

// A 2048-bit RSA SubjectPublicKeyInfo from the blind RSA fixtures.
constexpr std::string_view kSpkiHex =
    "30820122300d06092a864886f70d01010105000382010f003082010a0282010100d3226aa9a95e3c1184206b10"
    "c3587234267181c490e86c29c576b988c29cefab6826ca5507410fc01fb626125e1fb9ed8c9b4e813ce49b6e00"
    "9b6e45f3e7fd86d905361632235e874930b823a529ce7e72adca15006a63c356a14070d96c509753b1eae3a851"
    "39ecbfce59a62171825e61f229308c5efa35be823d198bdb8c442681af621565ac6604fc63892e8116971acae7"
    "f57b116ca4ee8bb695c02bb8bf2634294e20f600adcc71be75830a7c3e48fee3badd7a7ccef5ef43eb0e6de13f"
    "bc614395f7fa31f6287fa5fe6c4bd546e03d69ec2bdc5cccc6e9e7688b17401c5c9aae7a3b735d98ee02955a3c"
    "021aff3caf0d7f969a4f729e06baef17fe19310203010001";

const zq::service::BlindTicket& fixed_ticket() {
  static const zq::service::BlindTicket t = [] {
    uint8_t next = 1;
    auto fill = [&next](std::span<uint8_t> out) {
      for (auto& b : out) b = next++;
      return true;
    };
    auto key = zq::hex_decode(kSpkiHex);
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
  static const auto key = zq::hex_decode(kSpkiHex);
  const auto tag =
      decode_ticket_tag(answer->tags.empty() ? "" : answer->tags.front(), !answer->tags.empty());
  for (const auto& sig : answer->sigs) {
    auto v = finalize_ticket(fixed_ticket(), sig, *key, answer->ticket_ttl.value_or(0), 1, tag, 0);
    if (v) std::abort();
  }
  return 0;
}
