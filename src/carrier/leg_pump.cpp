/*
 * Runs one carrier leg on its own thread. run_leg_pump loops: it takes the controller's datagrams
 * from the LegChannel, sends them as binary messages, flushes, then waits for one event and hands
 * received data to the tunnel's UDP address. The channel's eventfd is given to the stream so that
 * push and drop can cut that wait short, and take_all clears the signal. LegStats is shared with
 * the controller: the pump shrinks queued_bytes as it sends, records when it last heard the peer,
 * answers ping_wanted and ends with "carrier silent" once stop is set.
 */
#include "carrier/leg_pump.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "base/log.h"
#include "carrier/log_targets.h"

namespace zq::carrier {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds since the controller's start. Times before the start read as 0, and anything at or
// past kNoTime reads as kNoTime.
uint32_t clock_ms(Clock::time_point start) {
  const auto ms = std::chrono::duration_cast<Millis>(Clock::now() - start).count();
  if (ms <= 0) return 0;
  return ms >= int64_t{kNoTime} ? kNoTime : static_cast<uint32_t>(ms);
}

// The error field of a "carrier pump ended" line: the kind's name, none for a failed connection.
std::string end_text(const StreamStatus& s) {
  if (s.tag == StreamStatus::Tag::Io) return std::string(io_error_kind_name(s.kind));
  return "none";
}

std::string ended(std::string why) {
  ZQ_LOG(Info, kCarrierLog, "carrier pump ended", {"error", why});
  return why;
}

// Saturating subtract by compare-and-swap: a failed exchange reloads cur and retries. With 100
// queued and n = 150 the result is 0, never a wrap.
void shrink_queued(LegStats& stats, size_t n) {
  uint64_t cur = stats.queued_bytes.load();
  while (!stats.queued_bytes.compare_exchange_weak(cur, cur > n ? cur - n : 0)) {
  }
}

void heard(LegStats& stats, uint32_t now) {
  stats.last_heard.store(now);
  stats.unanswered_since.store(kNoTime);
}

// The tunnel address is read for each message, so a change applies from the next datagram. With no
// address set the message is dropped, and send errors are ignored.
void deliver(const LegPumpIo& io, const std::vector<uint8_t>& bytes) {
  const auto to = io.tunnel ? io.tunnel->get() : std::nullopt;
  if (!to) return;
  if (io.udp_connected)
    (void)::send(io.udp_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  else
    (void)::sendto(io.udp_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, to->raw(), to->length());
}

}  // namespace

LegChannel::LegChannel() : wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

// Under the mutex; one write until the pump takes what waits.
void LegChannel::signal() {
  if (signalled_ || !wake_) return;
  const uint64_t one = 1;
  if (::write(wake_.get(), &one, sizeof one) == sizeof one) signalled_ = true;
}

bool LegChannel::push(QueuedDatagram d) {
  std::lock_guard lock(mu_);
  if (dropped_ || queue_.size() >= kCapacity) return false;
  queue_.push_back(std::move(d));
  signal();
  return true;
}

std::pair<std::vector<QueuedDatagram>, bool> LegChannel::take_all() {
  std::lock_guard lock(mu_);
  std::vector<QueuedDatagram> out(std::make_move_iterator(queue_.begin()),
                                  std::make_move_iterator(queue_.end()));
  queue_.clear();
  // After a drop the eventfd is left unread, so it stays readable and every later wait returns at
  // once until the pump sees dropped.
  if (signalled_ && !dropped_) {
    uint64_t n = 0;
    (void)::read(wake_.get(), &n, sizeof n);
    signalled_ = false;
  }
  return {std::move(out), dropped_};
}

void LegChannel::drop() {
  std::lock_guard lock(mu_);
  dropped_ = true;
  signal();
}

namespace {

// One turn's sends: pings first, then the pending datagrams shortest first within the budget.
// An end text when the leg failed.
std::optional<std::string> send_turn(LegPumpIo& io, std::vector<QueuedDatagram>& pending,
                                     uint32_t& last_activity) {
  // The sort is stable, so equal sizes keep their queue order. Leftovers cut off by the budget are
  // sorted again with the next turn's arrivals.
  std::stable_sort(pending.begin(), pending.end(),
                   [](const auto& a, const auto& b) { return a.bytes.size() < b.bytes.size(); });
  if (io.stats->ping_wanted.exchange(false)) {
    const auto s = io.stream->send_ping();
    if (s.tag != StreamStatus::Tag::Ok && s.tag != StreamStatus::Tag::Full)
      return ended(end_text(s));
  }
  const auto began = Clock::now();
  size_t done = 0;
  while (done < pending.size()) {
    const auto& d = pending[done].bytes;
    const auto s = io.stream->send_binary(d);
    ++done;
    if (s.tag != StreamStatus::Tag::Ok && s.tag != StreamStatus::Tag::Full) {
      pending.clear();
      return ended(end_text(s));
    }
    // Full is treated like Ok for accounting: the datagram leaves pending and queued_bytes. Only
    // Ok moves last_activity.
    shrink_queued(*io.stats, d.size());
    if (s.tag == StreamStatus::Tag::Ok) last_activity = clock_ms(io.start);
    // The budget is checked after each send, so at least one datagram goes out every turn however
    // slow the stream is.
    if (Clock::now() - began >= kPumpSendBudget) break;
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(done));
  return std::nullopt;
}

std::optional<std::string> pump(LegPumpIo& io) {
  io.stream->set_wake_fd(io.channel->wake_fd());
  std::vector<QueuedDatagram> pending;
  uint32_t last_activity = clock_ms(io.start);
  for (;;) {
    if (io.stats->stop->load()) return ended("carrier silent");
    auto [fresh, dropped] = io.channel->take_all();
    for (auto& d : fresh) pending.push_back(std::move(d));
    if (auto end = send_turn(io, pending, last_activity)) return end;
    // A drop ends the pump cleanly only once every taken datagram is sent; leftovers keep the loop
    // running.
    if (dropped && pending.empty()) return std::nullopt;
    if (const auto s = io.stream->flush(); s.tag != StreamStatus::Tag::Ok)
      return ended(end_text(s));
    const uint32_t now = clock_ms(io.start);
    // Short reads are used while there was activity within kPumpBusyWindowMs. With now 5000 and
    // last_activity 4500 the gap is 500, which picks kPumpBusyRead. The min keeps the unsigned
    // subtraction from wrapping if last_activity is ahead of now.
    io.stream->set_read_timeout(
        now - std::min(now, last_activity) <= kPumpBusyWindowMs ? kPumpBusyRead : kPumpQuietRead);
    auto e = io.stream->next_event();
    const uint32_t at = clock_ms(io.start);
    switch (e.tag) {
      case StreamEvent::Tag::Data:
        heard(*io.stats, at);
        last_activity = at;
        deliver(io, e.data);
        break;
      case StreamEvent::Tag::Heartbeat:
        heard(*io.stats, at);
        last_activity = at;
        break;
      case StreamEvent::Tag::Closed:
        return ended("carrier closed");
      case StreamEvent::Tag::Other:
        break;
      case StreamEvent::Tag::Status:
        if (e.status.tag != StreamStatus::Tag::NoEvent) return ended(end_text(e.status));
        break;
    }
  }
}

}  // namespace

std::optional<std::string> run_leg_pump(LegPumpIo io) {
  auto end = pump(io);
  // closed is set only when the pump ends with a text, not on the clean end after a drop.
  if (end) io.stats->closed.store(true);
  return end;
}

}  // namespace zq::carrier
