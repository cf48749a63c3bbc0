#include "carrier/road_connector.h"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <thread>

namespace zq::carrier {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

IoError road_closed() { return IoError{IoErrorKind::Interrupted, "road closed"}; }

// The background attempt's one result, handed over under the mutex.
struct SynState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<tl::expected<UniqueFd, IoError>> result;
};

milliseconds ms_until(Clock::time_point from, Clock::time_point to) {
  return to > from ? std::chrono::duration_cast<milliseconds>(to - from) : milliseconds(0);
}

}  // namespace

milliseconds connect_pause(IoErrorKind kind, milliseconds took, milliseconds left) {
  using K = IoErrorKind;
  const bool at_once = kind == K::PermissionDenied || kind == K::HostUnreachable ||
                       kind == K::NetworkUnreachable || kind == K::AddrNotAvailable ||
                       kind == K::NetworkDown;
  const milliseconds base = at_once ? milliseconds(50) : milliseconds(500);
  const milliseconds pause = std::max(base - took, milliseconds(0));
  return std::min(pause, std::max(left, milliseconds(0)));
}

tl::expected<UniqueFd, IoError> RoadConnector::operator()(const std::vector<SocketAddr>& candidates,
                                                          milliseconds timeout) const {
  if (closed_->load()) return tl::make_unexpected(road_closed());
  if (!hook_) return tl::make_unexpected(IoError{IoErrorKind::Unsupported, "no connect hook"});
  auto syn = std::make_shared<SynState>();
  auto thread = spawn_("quor-qlink-syn", kSynStackBytes, [hook = hook_, candidates, timeout, syn] {
    auto r = hook(candidates, timeout);
    std::lock_guard g(syn->mu);
    syn->result = std::move(r);
    syn->cv.notify_all();
  });
  // A failed spawn degrades to one direct attempt. Otherwise the attempt is detached when this
  // call returns: it ends by itself after its one call, whether or not anyone still waits.
  if (!thread) return hook_(candidates, timeout);

  bool background = true;
  const auto deadline = Clock::now() + timeout;
  IoError last{IoErrorKind::TimedOut, "no road connect"};
  for (;;) {
    if (closed_->load()) return tl::make_unexpected(road_closed());
    const auto begun = Clock::now();
    if (begun >= deadline) return tl::make_unexpected(last);
    auto r = hook_(candidates, std::min(ms_until(begun, deadline), kConnectSlice));
    if (r) return r;
    last = r.error();
    const auto ended = Clock::now();
    const auto pause_end =
        ended + connect_pause(last.kind, ms_until(begun, ended), ms_until(ended, deadline));
    if (background) {
      std::unique_lock lk(syn->mu);
      if (syn->cv.wait_until(lk, pause_end, [&] { return syn->result.has_value(); })) {
        background = false;
        if (*syn->result) return std::move(*syn->result);
        last = syn->result->error();
      }
    }
    std::this_thread::sleep_until(pause_end);
  }
}

tl::expected<std::vector<SocketAddr>, IoError> CdnResolver::operator()() const {
  auto r = hook_ ? hook_(host_, port_)
                 : tl::expected<std::vector<SocketAddr>, IoError>(
                       tl::unexpect, IoError{IoErrorKind::Unsupported, "no resolve hook"});
  std::lock_guard g(cache_->mu);
  const auto key = std::make_pair(host_, port_);
  if (r && !r->empty()) {
    cache_->addresses[key] = *r;
    return r;
  }
  if (auto it = cache_->addresses.find(key); it != cache_->addresses.end()) return it->second;
  if (!r) return r;
  return tl::make_unexpected(IoError{IoErrorKind::NotFound, "no addresses for " + host_});
}

}  // namespace zq::carrier
