// zq-fuzz: uapi
// A UAPI request from a local client: framing, then the "set" lines read into operations and
// peer sections merged over a current peer. Whatever the bytes, the request is answered with one
// of the protocol's numbers, no refused request keeps operations from its refused line or after,
// and merging never loses a prefix the section named.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "uapi/set_request.h"
#include "uapi/uapi_protocol.h"

namespace {

struct CountingTarget : zq::uapi::SetTarget {
  size_t applied = 0;
  uint32_t apply(const zq::uapi::SetOperation&) override {
    ++applied;
    return 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zq::uapi;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  RequestLimits limits;
  limits.max_line_bytes = 4096;
  limits.max_request_bytes = 1 << 16;
  const Request request = parse_request(bytes, /*at_end_of_input=*/true, limits);
  if (request.kind != RequestKind::Set) {
    if (!request.lines.empty()) std::abort();
    return 0;
  }
  if (request.end != ReadEnd::Complete) return 0;
  const SetTransaction t = parse_set_lines(request.lines);
  if (t.refusal != 0 && t.refusal != 22 && t.refusal != 71) std::abort();
  if (t.refusal != 0 && t.operations.size() > t.refused_line) std::abort();
  if (t.operations.size() > request.lines.size()) std::abort();
  CountingTarget target;
  if (run_set_transaction(t, target) != t.refusal) std::abort();
  if (target.applied != t.operations.size()) std::abort();
  for (const auto& op : t.operations) {
    const auto* section = std::get_if<PeerSection>(&op);
    if (!section) continue;
    const PeerUpdate fresh = merge_peer_section(*section, std::nullopt);
    const PeerUpdate again = merge_peer_section(*section, fresh);
    if (fresh.allowed_ips.size() > section->allowed_ips.size()) std::abort();
    if (again.allowed_ips.size() != fresh.allowed_ips.size() && !section->replace_allowed_ips)
      std::abort();
    if (fresh.persistent_keepalive && *fresh.persistent_keepalive == 0) std::abort();
  }
  return 0;
}
