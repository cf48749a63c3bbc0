// What the WebSocket tests, fuzz targets and benchmarks share: a random source that replays a
// fixed byte pattern and counts its draws, server-side frame and answer builders, and a client
// already past its upgrade.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wire/ws_client.h"

namespace zq::wire::test {

inline std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
inline std::string text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// Fills each draw with next, next+1, ... (mod 256), carrying on across draws.
struct CountingRandom {
  std::shared_ptr<int> draws = std::make_shared<int>(0);
  std::shared_ptr<uint8_t> next = std::make_shared<uint8_t>(0);
  std::shared_ptr<bool> refuse = std::make_shared<bool>(false);
  WsRandom source() const {
    return [d = draws, n = next, r = refuse](std::span<uint8_t> out) {
      if (*r) return false;
      ++*d;
      for (auto& b : out) b = (*n)++;
      return true;
    };
  }
};

// The key a fresh CountingRandom gives the first client: bytes 0..15.
inline WsKey counting_key() {
  WsKey k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}

inline std::string answer_101(const WsKey& key, std::string_view extra = "") {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         ws_expected_accept(key) + "\r\n" + std::string(extra) + "\r\n";
}

// An unmasked server frame.
inline std::vector<uint8_t> server_frame(uint8_t opcode, std::string_view payload,
                                         bool fin = true) {
  uint8_t head[10];
  size_t h = 0;
  head[h++] = static_cast<uint8_t>((fin ? 0x80 : 0) | opcode);
  const size_t n = payload.size();
  if (n < 126) {
    head[h++] = static_cast<uint8_t>(n);
  } else if (n < 65536) {
    head[h++] = 126;
    head[h++] = static_cast<uint8_t>(n >> 8);
    head[h++] = static_cast<uint8_t>(n);
  } else {
    head[h++] = 127;
    for (int i = 7; i >= 0; --i) head[h++] = static_cast<uint8_t>(uint64_t{n} >> (8 * i));
  }
  std::vector<uint8_t> f(h + n);
  std::memcpy(f.data(), head, h);
  if (n != 0) std::memcpy(f.data() + h, payload.data(), n);
  return f;
}

inline void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// Reads one masked client frame from the front of `wire` (removing it): opcode and payload.
struct ClientFrame {
  uint8_t opcode = 0;
  std::string payload;
  bool ok = false;
};
inline ClientFrame take_client_frame(std::vector<uint8_t>& wire) {
  ClientFrame out;
  if (wire.size() < 2 || (wire[1] & 0x80) == 0) return out;
  size_t n = wire[1] & 0x7F, h = 2;
  if (n == 126) {
    n = (size_t{wire[2]} << 8) | wire[3];
    h = 4;
  } else if (n == 127) {
    n = 0;
    for (int i = 0; i < 8; ++i) n = (n << 8) | wire[2 + i];
    h = 10;
  }
  if (wire.size() < h + 4 + n) return out;
  const uint8_t* mask = wire.data() + h;
  out.opcode = wire[0] & 0x0F;
  out.payload.resize(n);
  for (size_t i = 0; i < n; ++i) {
    out.payload[i] = static_cast<char>(wire[h + 4 + i] ^ mask[i & 3]);
  }
  out.ok = (wire[0] & 0x80) != 0;
  wire.erase(wire.begin(), wire.begin() + static_cast<ptrdiff_t>(h + 4 + n));
  return out;
}

inline WsUpgrade simple_upgrade() { return WsUpgrade{"/leg", "carrier.test", {}}; }

// A client past a plain 101 answer, its request and the Opened event consumed.
inline WsClient open_client(size_t max_message, CountingRandom rnd = {}) {
  auto start = WsClient::create(simple_upgrade(), max_message, rnd.source());
  if (!start) std::abort();
  std::vector<WsEvent> ev;
  const auto answer = answer_101(counting_key());
  if (!start->client.feed(bytes(answer), ev) || ev.size() != 1) std::abort();
  return std::move(start->client);
}

}  // namespace zq::wire::test
