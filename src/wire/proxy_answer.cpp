#include "wire/proxy_answer.h"

namespace zq::wire {

bool proxy_agreed(std::string_view head) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  if (line.size() < 12) return false;
  const std::string_view version = line.substr(0, 9);
  if (version != "HTTP/1.1 " && version != "HTTP/1.0 ") return false;
  if (line.substr(9, 3) != "200") return false;
  return line.size() == 12 || line[12] == ' ';
}

ProxyAnswerStep read_proxy_answer(std::vector<uint8_t>& answer,
                                  std::span<const uint8_t> plaintext) {
  using Kind = ProxyAnswerStep::Kind;
  // Only the new bytes (and the three before them) can complete the blank line: a proxy that
  // sends its answer a byte at a time costs linear time, not quadratic.
  const size_t from = answer.size() < 3 ? 0 : answer.size() - 3;
  answer.insert(answer.end(), plaintext.begin(), plaintext.end());
  const std::string_view all(reinterpret_cast<const char*>(answer.data()), answer.size());
  const size_t blank = all.find("\r\n\r\n", from);
  if (blank == std::string_view::npos)
    return {answer.size() >= kProxyMaxHead ? Kind::Refused : Kind::More, 0};
  if (blank >= kProxyMaxHead || !proxy_agreed(all.substr(0, blank))) return {Kind::Refused, 0};
  return {Kind::Agreed, blank + 4};
}

}  // namespace zq::wire
