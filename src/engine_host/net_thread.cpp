#include "engine_host/net_thread.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <system_error>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "engine_host/engine_conn.h"
#include "engine_host/mono_clock.h"

namespace zq::engine_host {
namespace {

constexpr size_t kReadBuffer = 16 * 1024;
constexpr int64_t kTunnelReadMs = 100;

int64_t ms_of(MonoTime t) { return t.ns / 1'000'000; }

// The command channel of an idle connection: at most one piece of work, then closed.
struct IdleChannel {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ReuseWork> work;
  bool sender_gone = false;
  bool receiver_gone = false;
};

class ChannelSender final : public IdleSender {
 public:
  explicit ChannelSender(std::shared_ptr<IdleChannel> ch) : ch_(std::move(ch)) {}
  ~ChannelSender() override {
    std::lock_guard<std::mutex> lock(ch_->mu);
    ch_->sender_gone = true;
    ch_->cv.notify_all();
  }
  bool send(ReuseWork work) override {
    std::lock_guard<std::mutex> lock(ch_->mu);
    if (ch_->receiver_gone || ch_->work) return false;
    ch_->work = std::move(work);
    ch_->cv.notify_all();
    return true;
  }

 private:
  std::shared_ptr<IdleChannel> ch_;
};

// One stream as its thread carries it.
struct StreamRun {
  EngineDriver& driver;
  uint64_t id = 0;
  std::shared_ptr<StreamShared> shared;
  int64_t deadline_ms = 0;
  bool trust = false;
  std::shared_ptr<IdleChannel> idle;  // set when the connection was offered for reuse
};

// The connector's answer note for a host name: delivered at most once.
struct AnswerNote {
  std::string host;
  SocketAddr peer;
};

service::ApiResponse api_response(EngineConnEvent::Response r) {
  return {r.status, std::move(r.headers), std::string(r.body.begin(), r.body.end())};
}

// Queued messages: discarded before the tunnel, else one message each. A refused send ends the
// connection with its code (7 before the upgrade answer or bad UTF-8, 10 without randomness).
void send_queued(StreamRun& s, EngineConn& c) {
  std::deque<engine::Bytes> queue;
  {
    std::lock_guard<std::mutex> lock(s.shared->mu);
    queue.swap(s.shared->queue);
  }
  if (!std::holds_alternative<EngineConn::Tunnel>(c.phase)) return;
  for (const engine::Bytes& message : queue) {
    if (auto sent = conn_send_message(c, message); !sent) {
      conn_fail(c, sent.error());
      return;
    }
    ws_pump(c);
  }
}

void deliver_note(EngineDriver& d, EngineConn& c, std::optional<AnswerNote>& note) {
  if (!note) return;
  const auto failure = conn_first_failure(c);
  if (failure == FailureCode::TlsFailed) {
    d.connector->note_answer(note->host, note->peer, false);
  } else if (!failure && !c.closed && conn_handshake_done(c)) {
    d.connector->note_answer(note->host, note->peer, true);
  } else if (!c.closed) {
    return;  // still pending
  }
  note.reset();
}

enum class Drained { Going, Ended };

// Reports the connection's events in order; Ended when the stream is over for this thread.
Drained report_events(StreamRun& s, EngineConn& c) {
  while (auto event = conn_next_event(c)) {
    bool ends = false;
    engine::StreamEventBody body;
    if (auto* r = std::get_if<EngineConnEvent::Response>(&event->body)) {
      // A 101 that opened the tunnel keeps the stream; any other answer is final.
      ends = !(r->status == 101 && tunnel_open(c));
      body = engine::stream::Response{api_response(std::move(*r))};
      if (ends && s.trust && conn_reusable(c) && c.events.empty()) {
        auto ch = std::make_shared<IdleChannel>();
        if (report_stream_reusable(s.driver, s.id, std::move(body),
                                   std::make_unique<ChannelSender>(ch)))
          s.idle = std::move(ch);
        return Drained::Ended;
      }
    } else if (std::holds_alternative<EngineConnEvent::RequestWritten>(event->body)) {
      body = engine::stream::Written{};
    } else if (auto* m = std::get_if<EngineConnEvent::Message>(&event->body)) {
      body = engine::stream::Data{std::move(m->bytes)};
    } else {
      ends = true;
      body = engine::stream::Closed{std::get<EngineConnEvent::Failed>(event->body).code};
    }
    if (!report_stream_event(s.driver, s.id, std::move(body), ends) || ends) return Drained::Ended;
  }
  return Drained::Going;
}

int read_timeout(const StreamRun& s, const EngineConn& c, int64_t now) {
  if (tunnel_open(c)) return static_cast<int>(kTunnelReadMs);
  int64_t wait = std::min(kTunnelReadMs, s.deadline_ms - now);
  wait = std::min(wait, c.last_activity + c.inactivity_limit - now);
  return static_cast<int>(std::max<int64_t>(wait, 1));
}

// Moves bytes between the socket and the connection until the stream ends or is closed.
void pump(StreamRun& s, EngineConn& c, ConnectorStream& io, std::optional<AnswerNote> note) {
  std::vector<uint8_t> buffer(kReadBuffer);
  std::vector<uint8_t> out;
  while (!s.shared->closed.load()) {
    send_queued(s, c);
    out.clear();
    conn_take_output(c, out);
    if (!out.empty()) {
      if (io.write_all(out)) {
        c.last_activity = mono_ms();
      } else {
        conn_fail(c, FailureCode::Closed);
      }
    }
    deliver_note(s.driver, c, note);
    if (report_events(s, c) == Drained::Ended) return;

    const int64_t now = mono_ms();
    if (!c.closed) conn_timers(c, now);
    if (!tunnel_open(c) && now >= s.deadline_ms) {
      report_stream_event(s.driver, s.id, engine::stream::Closed{FailureCode::DeadlinePassed},
                          true);
      return;
    }
    if (!c.events.empty()) continue;
    const auto got = io.read(buffer, read_timeout(s, c, now));
    if (got && *got > 0) {
      conn_feed(c, std::span<const uint8_t>(buffer.data(), *got), mono_ms());
    } else if (got) {
      conn_on_eof(c);
    } else if (got.error() != EAGAIN && got.error() != EWOULDBLOCK && got.error() != ETIMEDOUT &&
               got.error() != EINTR) {
      conn_fail(c, failure_from_socket_error(std::error_code(got.error(), std::system_category())));
    }
  }
}

// Waits for the next request of an idle connection; none when the wait ends without one (the
// driver forgets the connection first, then one last queued piece of work is taken).
std::optional<ReuseWork> idle_wait(EngineDriver& d, uint64_t id, IdleChannel& ch) {
  {
    std::unique_lock<std::mutex> lock(ch.mu);
    if (ch.cv.wait_for(lock, std::chrono::milliseconds(d.options.idle_wait_ms),
                       [&] { return ch.work.has_value() || ch.sender_gone; }) &&
        ch.work) {
      ch.receiver_gone = true;
      return std::exchange(ch.work, std::nullopt);
    }
  }
  {
    std::lock_guard<std::mutex> lock(d.mu);
    d.state.idle_connections.erase(id);
  }
  std::lock_guard<std::mutex> lock(ch.mu);
  ch.receiver_gone = true;
  return std::exchange(ch.work, std::nullopt);
}

// A connection that sat idle may have been closed by the server: one byte read within 1 ms
// tells (nothing yet means alive; data, its end or an error means dead).
bool still_alive(ConnectorStream& io) {
  uint8_t probe = 0;
  const auto got = io.read(std::span<uint8_t>(&probe, 1), 1);
  return !got && (got.error() == EAGAIN || got.error() == EWOULDBLOCK || got.error() == ETIMEDOUT ||
                  got.error() == EINTR);
}

// The pump, then the idle waits of a reusable connection, each new request on the same socket.
void carry(StreamRun s, EngineConn& c, ConnectorStream& io, std::optional<AnswerNote> note) {
  while (true) {
    pump(s, c, io, std::move(note));
    note.reset();
    if (!s.idle) return;
    auto work = idle_wait(s.driver, s.id, *s.idle);
    if (!work) return;
    s.id = work->stream_id;
    s.shared = work->shared;
    s.deadline_ms = ms_of(work->deadline);
    s.trust = work->trust;
    s.idle.reset();
    if (!still_alive(io) || !conn_reuse(c, std::move(work->request), work->route, mono_ms())) {
      report_stream_event(s.driver, s.id, engine::stream::Closed{FailureCode::ReuseGone}, true);
      return;
    }
  }
}

}  // namespace

void run_net_thread(StreamWork work) {
  EngineDriver& d = *work.driver;
  StreamRun s{d, work.stream_id, work.shared, ms_of(work.deadline), work.trust, {}};
  if (s.shared->closed.load()) return;

  auto conn = ws_connect(work.plan, work.route, std::nullopt, *d.tls, work.request, mono_ms());
  if (!conn) {
    report_stream_event(d, s.id, engine::stream::Closed{conn.error()}, true);
    return;
  }
  const ConnectTarget target{conn->connect_host, conn->connect_port};
  auto connected = d.connector->connect(target, s.deadline_ms, s.shared->closed);
  if (!connected) {
    report_stream_event(d, s.id, engine::stream::Closed{connected.error()}, true);
    return;
  }
  if (!report_stream_event(d, s.id, engine::stream::Connected{connected->peer.to_string()}, false))
    return;
  std::optional<AnswerNote> note;
  if (!IpAddress::parse(target.host)) note = AnswerNote{target.host, connected->peer};
  conn->last_activity = mono_ms();
  carry(std::move(s), *conn, *connected->stream, std::move(note));
}

}  // namespace zq::engine_host
