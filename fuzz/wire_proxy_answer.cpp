// zq-fuzz: wire
// A wire connection in proxy mode, past its TLS handshake with the proxy and its CONNECT,
// reading whatever the proxy says next (split into records by the first byte). It must fail at
// most once, with a proxy or TLS code, and write nothing after failing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "wire/wire_rig.h"

using namespace zq::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const auto verifier = std::make_shared<test::AcceptAnyVerifier>();
  static const auto any = test::accept_any_config(verifier);
  verifier->names->clear();
  const auto& first = any;
  const auto& target = any;
  WireDial d;
  d.connect_target = "target.test:443";
  d.first_name = "proxy.test";
  d.target_name = "target.test";
  auto c = wire_dial(d, WireConfigs{first, nullptr, target}, 0);
  if (!c) std::abort();
  test::ProxyRig rig;
  rig.answer_now = false;
  test::run(*c, rig);
  if (rig.plaintext.find("\r\n\r\n") == std::string::npos) std::abort();

  const size_t step = 1 + data[0] * 37u;
  for (size_t at = 1; at < size && !c->failed; at += step) {
    const size_t n = std::min(step, size - at);
    rig.proxy.s().write(data + at, n);
    std::vector<uint8_t> out;
    rig.proxy.s().take_output(out);
    wire_feed(*c, out);
    wire_take_output(*c);
  }
  int failures = 0;
  while (auto e = wire_next_event(*c)) {
    if (e->tag != ConnEvent::Tag::Failed) std::abort();
    if (e->error.code != WsCode::Proxy && e->error.code != WsCode::Tls) std::abort();
    ++failures;
  }
  if (failures > 1 || (failures == 1) != c->failed) std::abort();
  if (c->failed && (!wire_take_output(*c).empty() || wire_write(*c, {data, size}))) std::abort();
  return 0;
}
