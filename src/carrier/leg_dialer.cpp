#include "carrier/leg_dialer.h"

#include <algorithm>

namespace zq::carrier {
namespace {

IoError bad_url() { return {IoErrorKind::InvalidInput, "carrier url is not a ws url with a host"}; }

bool holds_line_breaker(std::string_view s) {
  return s.find_first_of(std::string_view(" \r\n\0", 4)) != std::string_view::npos;
}

bool is_token_char(unsigned char c) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kExtra.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

tl::expected<LegUrl, IoError> parse_leg_url(std::string_view url) {
  LegUrl out;
  if (url.starts_with("wss://")) {
    out.tls = true;
    url.remove_prefix(6);
  } else if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else {
    return tl::unexpected(bad_url());
  }
  const size_t end = std::min(url.find_first_of("/?#"), url.size());
  std::string_view authority = url.substr(0, end);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view host;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return tl::unexpected(bad_url());
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, std::min(authority.rfind(':'), authority.size()));
  }
  std::string_view rest = url.substr(end);
  rest = rest.substr(0, std::min(rest.find('#'), rest.size()));
  if (host.empty() || holds_line_breaker(authority) || holds_line_breaker(rest))
    return tl::unexpected(bad_url());
  out.host = std::string(host);
  out.authority = std::string(authority);
  if (rest.empty())
    out.path = "/";
  else if (rest.starts_with('?'))
    out.path = "/" + std::string(rest);
  else
    out.path = std::string(rest);
  return out;
}

tl::expected<void, IoError> valid_extra_header(std::string_view name, std::string_view value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(),
                                   [](char c) { return is_token_char(static_cast<uint8_t>(c)); }))
    return tl::unexpected(IoError{IoErrorKind::InvalidInput, "bad extra header name"});
  for (char ch : value) {
    const auto c = static_cast<uint8_t>(ch);
    if (c != '\t' && (c < 0x20 || c == 0x7F))
      return tl::unexpected(IoError{IoErrorKind::InvalidInput, "bad extra header value"});
  }
  return {};
}

RecentLegAddrs& RecentLegAddrs::process() {
  static RecentLegAddrs table;
  return table;
}

std::vector<SocketAddr> RecentLegAddrs::update(const std::string& url,
                                               const std::vector<SocketAddr>& fresh,
                                               const std::optional<SocketAddr>& avoid) {
  std::vector<SocketAddr> out = fresh;
  {
    std::lock_guard lock(mu_);
    for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) {
      std::erase_if(entries_, [&](const auto& e) { return e.first == url && e.second == *it; });
      entries_.insert(entries_.begin(), {url, *it});
    }
    std::vector<std::pair<std::string, size_t>> kept;  // URL text, entries kept so far
    std::erase_if(entries_, [&](const auto& e) {
      auto k =
          std::find_if(kept.begin(), kept.end(), [&](const auto& p) { return p.first == e.first; });
      if (k == kept.end()) {
        if (kept.size() == kUrls) return true;
        kept.push_back({e.first, 0});
        k = kept.end() - 1;
      }
      if (k->second == kPerUrl) return true;
      ++k->second;
      return false;
    });
    for (const auto& [u, addr] : entries_)
      if (u == url && std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
  }
  if (avoid) {
    if (auto it = std::find(out.begin(), out.end(), *avoid); it != out.end()) {
      out.erase(it);
      out.push_back(*avoid);
    }
  }
  return out;
}

std::vector<std::pair<std::string, SocketAddr>> RecentLegAddrs::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

}  // namespace zq::carrier
