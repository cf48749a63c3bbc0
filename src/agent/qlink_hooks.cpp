/*
 * Builds the closures the carrier runtime calls back into: dial and resolve hooks bound to a
 * socket mark, and persistence hooks that rewrite the agent's own memory-book line. Each
 * persistence hook captures its claim and a pointer to io. On every call it reads the clock and
 * passes a line change to persist_own_line, which wraps it in a read-change-write of the book. One
 * process-wide atomic byte records that a UDP mark was reported.
 */
#include "agent/qlink_hooks.h"

#include <atomic>
#include <limits>
#include <utility>

#include "agent/agent_io.h"
#include "agent/exec.h"
#include "agent/log_targets.h"
#include "base/clock.h"
#include "base/log.h"
#include "engine_host/system_lane.h"
#include "engine_host/tcp_socket.h"
#include "strategy/book_line.h"
#include "strategy/memory_book.h"

namespace zq::agent {

namespace {

// A function-local static, so it is initialised on first use, and atomic because hooks run on
// runtime threads.
std::atomic<uint8_t>& udp_mark_byte() {
  static std::atomic<uint8_t> flag{0};
  return flag;
}

// The shared procedure with the own line's change in the middle; the give-up's WARN names what
// was lost.
using LineChange = std::function<void(strategy::BookLine&, uint64_t now)>;
// The book change reads the own line as of `at`, applies `change` and writes the line back under
// kOwnKey. It counts as done only when update_book returns kBookDone, and a failed persist_memory
// logs `lost` once.
void persist_own_line(const MemoryClaim& claim, uint64_t now, const LineChange& change,
                      const char* lost) {
  const BookChange book_change = [&change](strategy::MemoryBook& book, uint64_t at) {
    strategy::BookLine line = strategy::own_book_line(book, at);
    change(line, at);
    return strategy::update_book(book, strategy::kOwnKey, strategy::book_line_text(line), at) ==
           strategy::kBookDone;
  };
  if (!persist_memory(claim, now, book_change)) ZQ_LOG(Warn, kQlinkTarget, lost);
}

// e.g. 2^32 + 5 clamps to 4294967295 instead of wrapping to 5.
uint32_t saturating_u32(uint64_t v) {
  return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                  : static_cast<uint32_t>(v);
}

}  // namespace

tl::expected<RoadTrust, std::string> road_trust(uint32_t mark,
                                                std::optional<TcpRoadCredentials> tcp) {
  RoadTrust trust;
  trust.tcp = std::move(tcp);
  trust.dial_tcp_hook = dial_tcp_hook(mark);
  trust.resolve_hook = resolve_hook(mark);
  trust.tls = wire::client_tls_config(wire::tls_trust_verifier(wire::DefaultRoots{}), false);
  if (!trust.tls) return tl::make_unexpected(std::string("no TLS configuration for the roads"));
  return trust;
}

// Addresses are tried in order and the first connection returned. The error kept is the last one,
// so an empty list reports "no addresses".
carrier::TcpConnectHook dial_tcp_hook(uint32_t mark) {
  return [mark](const std::vector<SocketAddr>& addresses,
                std::chrono::milliseconds timeout) -> tl::expected<UniqueFd, IoError> {
    IoError last{IoErrorKind::Other, "no addresses"};
    for (const SocketAddr& address : addresses) {
      auto fd = engine_host::open_tcp_socket(mark, address, timeout.count());
      if (fd) return fd;
      last = std::move(fd.error());
    }
    return tl::make_unexpected(std::move(last));
  };
}

carrier::ResolveHook resolve_hook(uint32_t mark) {
  return [mark](const std::string& host, uint16_t port) {
    return engine_host::resolve_with_timeout(mark, host, port, kRoadResolveTimeoutMs);
  };
}

carrier::PersistPlaceSample persist_place_sample(std::string place, MemoryClaim claim,
                                                 const AgentIo& io) {
  return [place = std::move(place), claim = std::move(claim), io = &io](uint64_t sample) {
    const auto change = [&place, sample](strategy::BookLine& line, uint64_t at) {
      // The day is the whole number of kDaySeconds in the write time, clamped to 32 bits.
      const uint32_t day = saturating_u32(at / kDaySeconds);
      if (sample & kPlaceMarkBit) {
        strategy::put_place_mark(line, place, day);
        return;
      }
      const auto ms = static_cast<uint32_t>(sample);
      // Adding 5 before dividing by 10 rounds to the nearest 10 ms unit: 1234 ms gives 123, 1235
      // gives 124. Near the 32-bit top the sum saturates rather than wrapping.
      const uint32_t rounded = ms > std::numeric_limits<uint32_t>::max() - 5
                                   ? std::numeric_limits<uint32_t>::max()
                                   : ms + 5;
      strategy::PlaceSample s;
      s.name = place;
      s.rtt = rounded / 10;
      // The uint8_t cast keeps bits 32..39, so the mark bit at 40 never leaks into the class.
      s.class_ = static_cast<uint8_t>(sample >> 32);
      s.day = day;
      strategy::put_place_sample(line, s);
    };
    persist_own_line(claim, io->unix_secs_now(), change,
                     "qlink: the place sample was not persisted");
  };
}

carrier::PersistIpv6Verdict persist_ipv6_verdict(MemoryClaim claim, const AgentIo& io) {
  return [claim = std::move(claim), io = &io](uint8_t verdict) {
    // A nonzero verdict clears the deferral. Zero defers to write time plus six hours, e.g. at
    // 1000 the line defers until 22600.
    const auto change = [carried = verdict != 0](strategy::BookLine& line, uint64_t at) {
      if (carried)
        line.defer_until.reset();
      else
        line.defer_until = saturating_u32(at + kIpv6OffSeconds);
    };
    persist_own_line(claim, io->unix_secs_now(), change,
                     "qlink: the ipv6 verdict was not persisted");
  };
}

carrier::PersistUdpMark persist_udp_mark(MemoryClaim claim, const AgentIo& io) {
  return [claim = std::move(claim), io = &io](uint64_t seconds, uint32_t) {
    // The flag is raised before persisting, so it stays raised even when the write gives up. The
    // hook ignores its second argument.
    udp_mark_byte().store(1);
    const auto change = [slot = saturating_u32(seconds)](strategy::BookLine& line, uint64_t at) {
      strategy::budget_window(line, at, slot);
    };
    persist_own_line(claim, io->unix_secs_now(), change, "qlink: the udp mark was not persisted");
  };
}

bool udp_mark_flag() { return udp_mark_byte().load() != 0; }

// exchange reads and lowers in one atomic step, so a raise between a separate read and store
// cannot be lost.
bool take_udp_mark_flag() { return udp_mark_byte().exchange(0) != 0; }

}  // namespace zq::agent
