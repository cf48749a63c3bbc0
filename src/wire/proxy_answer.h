// The HTTP CONNECT proxy's answer, read as it arrives: the head up to its blank line, at most
// kProxyMaxHead bytes, must say "HTTP/1.1 200" (or 1.0); what follows the head belongs to the
// session made through the proxy. No I/O: the wire connection feeds it the plaintext of its
// outer session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zq::wire {

constexpr size_t kProxyMaxHead = 8192;

// "HTTP/1.1" or "HTTP/1.0", one space, exactly "200", then a space or the end of the line.
bool proxy_agreed(std::string_view head);

struct ProxyAnswerStep {
  enum class Kind : uint8_t {
    More,     // no blank line yet: keep feeding
    Refused,  // not a 200, or a head of kProxyMaxHead bytes or more
    Agreed,   // answer[rest_at..] are the first bytes after the head
  };
  Kind kind = Kind::More;
  size_t rest_at = 0;
};

// Appends `plaintext` to `answer` (what arrived so far) and judges the head.
ProxyAnswerStep read_proxy_answer(std::vector<uint8_t>& answer, std::span<const uint8_t> plaintext);

}  // namespace zq::wire
