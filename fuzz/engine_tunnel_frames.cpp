// zq-fuzz: engine_host
// An engine connection's open tunnel (route 40, over an in-process TLS server) reading whatever
// frames the server sends. Messages stay within the body cap, and the connection fails at most
// once, last, with 6, 7 or 8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine_host/engine_conn.h"
#include "service/api_route.h"
#include "wire/wire_rig.h"

using namespace zq;
using namespace zq::engine_host;
using namespace zq::wire::test;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The verifier and TLS config are kept across runs. Their recorded names are cleared at the
  // start of each run so they do not pile up.
  static const auto verifier = std::make_shared<AcceptAnyVerifier>();
  static const wire::SharedTlsConfig shared{wire::CustomVerifier{verifier},
                                            accept_any_config(verifier)};
  verifier->names->clear();
  // Opens a session-socket connection to the test host; failing to create it aborts.
  auto c = ws_connect(engine::PlanFront{"api.test"}, service::route::kSessionSocket, std::nullopt,
                      shared, {"GET", "api.test", "/ws/s", {}, {}}, 0);
  if (!c) std::abort();
  MemServer server{"api.test"};
  std::string request;
  bool sent = false;
  // Shuttles bytes between client and in-memory server for at most 64 rounds.
  for (int i = 0; i < 64; ++i) {
    std::vector<uint8_t> out;
    conn_take_output(*c, out);
    server.s().feed(out.data(), out.size());
    request += server.s().read_all();
    // Once the request head is complete, the server answers 101 with the request's key, then sends
    // the fuzz bytes once.
    if (!sent && request.find("\r\n\r\n") != std::string::npos) {
      sent = true;
      const std::string answer = answer_101(request_key(request));
      server.s().write(reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
      if (size > 0) server.s().write(data, size);
    }
    std::vector<uint8_t> back;
    server.s().take_output(back);
    // Stops early when neither side has anything left to send.
    if (out.empty() && back.empty()) break;
    conn_feed(*c, back, 0);
  }
  const uint32_t cap = service::api_route(service::route::kSessionSocket)->body_cap;
  bool failed = false;
  // Drains all events; any event after a failure aborts.
  while (auto e = conn_next_event(*c)) {
    if (failed) std::abort();
    if (const auto* m = std::get_if<EngineConnEvent::Message>(&e->body)) {
      if (m->bytes.size() > cap) std::abort();
    } else if (const auto* f = std::get_if<EngineConnEvent::Failed>(&e->body)) {
      failed = true;
      if (f->code != FailureCode::Closed && f->code != FailureCode::Protocol &&
          f->code != FailureCode::TooLarge)
        std::abort();
    }
  }
  return 0;
}
