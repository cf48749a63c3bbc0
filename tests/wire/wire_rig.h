// In-process peers for the wire connection: a scripted HTTPS proxy in front of a TLS target
// that echoes, a TLS WebSocket relay that carries the proxy's bytes in binary messages, and a
// TLS server that answers a WebSocket upgrade. All sessions are OpenSSL's over memory.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "wire/ossl_tls.h"
#include "wire/wire_conn.h"
#include "wire/ws_test_util.h"

namespace zq::wire::test {

inline std::vector<uint8_t> vec(std::string_view s) { return {s.begin(), s.end()}; }

// The target: echoes what it reads, prefixed with "echo:".
inline void target_echo(MemSession& t) {
  const std::string got = t.read_all();
  if (!got.empty()) {
    const std::string reply = "echo:" + got;
    t.write(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
  }
}

struct ProxyRig {
  MemServer proxy{"proxy.test"};
  MemServer target{"target.test"};
  std::string answer = "HTTP/1.1 200 Connection established\r\n\r\n";
  std::string after;      // bytes sent in the same write as the answer
  std::string plaintext;  // everything the proxy read before it answered
  bool answered = false;
  bool answer_now = true;                                // false: hold the answer back
  std::function<void(MemSession&)> serve = target_echo;  // the target's side

  // The client's bytes in; the bytes for the client out.
  std::vector<uint8_t> exchange(const std::vector<uint8_t>& from_client) {
    proxy.s().feed(from_client.data(), from_client.size());
    std::string plain = proxy.s().read_all();
    if (!answered) {
      plaintext += plain;
      plain.clear();
      const size_t blank = plaintext.find("\r\n\r\n");
      if (blank != std::string::npos && answer_now) {
        answered = true;
        plain = plaintext.substr(blank + 4);
        const std::string reply = answer + after;
        proxy.s().write(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
      }
    }
    if (answered && !plain.empty()) {
      target.s().feed(reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
      serve(target.s());
    }
    std::vector<uint8_t> t;
    if (answered && target.s().take_output(t)) proxy.s().write(t.data(), t.size());
    std::vector<uint8_t> out;
    proxy.s().take_output(out);
    return out;
  }
};

// Reads the Sec-WebSocket-Key of an upgrade request.
inline WsKey request_key(const std::string& request) {
  const std::string tag = "Sec-WebSocket-Key: ";
  const size_t at = request.find(tag);
  WsKey key{};
  if (at == std::string::npos) return key;
  const auto raw = base64_decode(request.substr(at + tag.size(), 24));
  if (raw && raw->size() == 16) std::copy(raw->begin(), raw->end(), key.begin());
  return key;
}

// A TLS WebSocket relay in front of a proxy rig.
struct RelayRig {
  MemServer relay{"relay.test"};
  ProxyRig behind;
  int status = 101;  // the answer to the upgrade
  bool close_after_open = false;
  std::string request;
  bool open = false;
  std::vector<uint8_t> frames;  // client frames not yet read whole
  size_t largest_message = 0;

  std::vector<uint8_t> exchange(const std::vector<uint8_t>& from_client) {
    relay.s().feed(from_client.data(), from_client.size());
    const std::string plain = relay.s().read_all();
    std::vector<uint8_t> for_proxy;
    if (!open) {
      request += plain;
      const size_t blank = request.find("\r\n\r\n");
      if (blank != std::string::npos) {
        std::string reply;
        if (status == 101) {
          reply = answer_101(request_key(request));
          open = true;
        } else {
          reply = "HTTP/1.1 " + std::to_string(status) + " No\r\nX-Why: refused\r\n\r\n";
        }
        relay.s().write(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
        if (open && close_after_open) {
          const auto close = server_frame(ws_opcode::kClose, "\x03\xe8");
          relay.s().write(close.data(), close.size());
        }
        append(frames, vec(request.substr(blank + 4)));
      }
    } else {
      append(frames, vec(plain));
    }
    for (;;) {
      const ClientFrame f = take_client_frame(frames);
      if (!f.ok) break;
      if (f.opcode == ws_opcode::kBinary) {
        largest_message = std::max(largest_message, f.payload.size());
        append(for_proxy, vec(f.payload));
      }
    }
    if (open && !close_after_open) {
      const auto back = behind.exchange(for_proxy);
      if (!back.empty()) {
        const auto frame = server_frame(ws_opcode::kBinary,
                                        {reinterpret_cast<const char*>(back.data()), back.size()});
        relay.s().write(frame.data(), frame.size());
      }
    }
    std::vector<uint8_t> out;
    relay.s().take_output(out);
    return out;
  }
};

// A TLS server that answers a WebSocket upgrade and echoes binary messages.
struct WsServerRig {
  MemServer server{"ws.test"};
  std::string request;
  bool open = false;
  std::vector<uint8_t> frames;
  std::vector<uint8_t> raw_seen;

  std::vector<uint8_t> exchange(const std::vector<uint8_t>& from_client) {
    server.s().feed(from_client.data(), from_client.size());
    const std::string plain = server.s().read_all();
    if (!open) {
      request += plain;
      const size_t blank = request.find("\r\n\r\n");
      if (blank != std::string::npos) {
        open = true;
        const std::string reply = answer_101(request_key(request));
        server.s().write(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
        append(frames, vec(request.substr(blank + 4)));
      }
    } else {
      append(frames, vec(plain));
    }
    for (;;) {
      const ClientFrame f = take_client_frame(frames);
      if (!f.ok) break;
      if (f.opcode == ws_opcode::kBinary) {
        const auto echo = server_frame(ws_opcode::kBinary, "echo:" + f.payload);
        server.s().write(echo.data(), echo.size());
      }
    }
    std::vector<uint8_t> out;
    server.s().take_output(out);
    return out;
  }
};

// Moves bytes between the connection and a rig until both sides are quiet.
template <typename Rig>
void run(WireConn& c, Rig& rig, bool relay = false) {
  for (int i = 0; i < 64; ++i) {
    const auto out = wire_take_output(c);
    const auto back = rig.exchange(out);
    if (out.empty() && back.empty()) return;
    if (relay) {
      pump_ws_frames(c, back);
    } else {
      wire_feed(c, back);
    }
  }
}

// Runs a bare client session's handshake with an in-process server.
inline void handshake_with(TlsSession& client, MemServer& server) {
  for (int i = 0; i < 8; ++i) {
    const auto a = client.take_output();
    server.s().feed(a.data(), a.size());
    std::vector<uint8_t> b;
    server.s().take_output(b);
    (void)client.feed(b);
  }
}

inline std::vector<ConnEvent> drain(WireConn& c) {
  std::vector<ConnEvent> out;
  while (auto e = wire_next_event(c)) out.push_back(std::move(*e));
  return out;
}

}  // namespace zq::wire::test
