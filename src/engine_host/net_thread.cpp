#include "engine_host/net_thread.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <system_error>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "engine_host/driver_internal.h"
#include "engine_host/ech_memory.h"
#include "engine_host/engine_conn.h"
#include "engine_host/mono_clock.h"

namespace zq::engine_host {
namespace {

constexpr size_t kReadBuffer = 16 * 1024;
constexpr int64_t kTunnelReadMs = 100;
// The ECH attempt's head start before a plain rival dials the same address, and the reads while
// both run: short, so that neither waits long on the other's socket.
constexpr int64_t kRivalDelayMs = 700;
constexpr int64_t kRaceReadMs = 25;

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

bool quiet_read_error(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT || error == EINTR;
}

// One read into the connection; true when bytes came from the server.
bool read_into(EngineConn& c, ConnectorStream& io, std::vector<uint8_t>& buffer, int timeout_ms) {
  const auto got = io.read(buffer, timeout_ms);
  if (got && *got > 0) {
    conn_feed(c, std::span<const uint8_t>(buffer.data(), *got), mono_ms());
    return true;
  }
  if (got) {
    conn_on_eof(c);
  } else if (!quiet_read_error(got.error())) {
    conn_fail(c, failure_from_socket_error(std::error_code(got.error(), std::system_category())));
  }
  return false;
}

// Writes what the connection has to send; a failed write ends it with 6.
void write_out(EngineConn& c, ConnectorStream& io, std::vector<uint8_t>& out) {
  out.clear();
  conn_take_output(c, out);
  if (out.empty()) return;
  if (io.write_all(out)) {
    c.last_activity = mono_ms();
  } else {
    conn_fail(c, FailureCode::Closed);
  }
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
    write_out(c, io, out);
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
    read_into(c, io, buffer, read_timeout(s, c, now));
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
    DriverInternals::state(d).idle_connections.erase(id);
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
  return !got && quiet_read_error(got.error());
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

// ---- Encrypted Client Hello ----

// The gate record of the current network, copied into the ECH memory by the first stream after
// a label. The two mutexes are taken one after the other, never together.
void load_ech_gate(EngineDriver& d) {
  if (d.ech_loaded.load()) return;
  const engine::EchGate gate = driver_ech_gate(d);
  std::lock_guard<std::mutex> lock(d.ech_mu);
  if (!d.ech_loaded.exchange(true)) ech_load_gate(d.ech, gate);
}

int64_t wall_s(const EngineDriver& d) { return d.wall_now() / 1000; }

void keep_bad_config(EngineDriver& d, const std::string& text) {
  std::lock_guard<std::mutex> lock(d.ech_mu);
  d.ech.bad_config = text;
}

// Books the verdict, then hands the engine the network's gate when it changed: the engine's
// step keeps it and sends the record to the store.
void record_verdict(EngineDriver& d, EchVerdict verdict) {
  std::optional<engine::EchGate> gate;
  {
    std::lock_guard<std::mutex> lock(d.ech_mu);
    gate = ech_record_verdict(d.ech, verdict, wall_s(d));
  }
  if (!gate) return;
  const int64_t now = d.wall_now();
  std::lock_guard<std::mutex> lock(d.mu);
  driver_step(d, engine::input::EchGateUpdate{*gate}, now);
}

// One of the two connections of the race.
struct Attempt {
  EngineConn conn;
  std::shared_ptr<ConnectorStream> io;
  int64_t started = 0;  // when its TCP connection stood
  bool heard = false;   // a byte came from the server
};

bool delivered(const EngineConn& c) {
  if (tunnel_open(c)) return true;
  return std::any_of(c.events.begin(), c.events.end(), [](const EngineConnEvent& e) {
    return std::holds_alternative<EngineConnEvent::Response>(e.body);
  });
}

// A connection of the race, dialled to the address the first one reached, with no connected
// event; its code when it cannot be built or connected.
tl::expected<Attempt, FailureCode> dial_rival(StreamRun& s, const StreamWork& work,
                                              const std::optional<std::string>& ech,
                                              const SocketAddr& peer) {
  auto conn = ws_connect(work.plan, work.route, ech, *s.driver.tls, work.request, mono_ms());
  if (!conn) return tl::unexpected(conn.error());
  auto connected = s.driver.connector->connect(ConnectTarget{peer.ip().to_string(), peer.port()},
                                               s.deadline_ms, s.shared->closed);
  if (!connected) return tl::unexpected(connected.error());
  const int64_t now = mono_ms();
  conn->last_activity = now;
  return Attempt{std::move(*conn), std::move(connected->stream), now, false};
}

// One pass of an attempt: its output written, its timers run, one read. Its events wait for
// the winner's pump.
void race_step(Attempt& a, std::vector<uint8_t>& buffer, std::vector<uint8_t>& out,
               int timeout_ms) {
  write_out(a.conn, *a.io, out);
  if (a.conn.closed || delivered(a.conn)) return;
  conn_timers(a.conn, mono_ms());
  if (a.conn.closed) return;
  if (read_into(a.conn, *a.io, buffer, timeout_ms)) a.heard = true;
}

bool ech_gives_way(FailureCode code) {
  switch (code) {
    case FailureCode::DeadlinePassed:
    case FailureCode::Reset:
    case FailureCode::TlsFailed:
    case FailureCode::Inactive:
    case FailureCode::Closed:
      return true;
    default:
      return false;
  }
}

struct RaceWinner {
  Attempt attempt;
  EchVerdict verdict = EchVerdict::None;
};

// The ECH attempt against a plain rival that starts once the ECH attempt has had its head start
// or has failed. None when the stream is over (reported, or closed without a word).
std::optional<RaceWinner> run_ech_race(StreamRun& s, const StreamWork& work,
                                       const std::string& text, Attempt first,
                                       const SocketAddr& peer) {
  const std::string& host = std::get<engine::PlanDirect>(work.plan).host;
  std::optional<Attempt> ech = std::move(first);
  std::optional<Attempt> plain;
  bool ech_failed = false;
  bool retried = false;
  bool rival_dialled = false;
  FailureCode last = FailureCode::Closed;
  std::vector<uint8_t> buffer(kReadBuffer);
  std::vector<uint8_t> out;
  const auto end = [&](FailureCode code) {
    report_stream_event(s.driver, s.id, engine::stream::Closed{code}, true);
    return std::nullopt;
  };

  while (true) {
    if (s.shared->closed.load()) return std::nullopt;
    int64_t now = mono_ms();
    if (now >= s.deadline_ms) return end(FailureCode::DeadlinePassed);
    if (!rival_dialled && (ech_failed || (ech && now - ech->started >= kRivalDelayMs))) {
      rival_dialled = true;
      auto rival = dial_rival(s, work, std::nullopt, peer);
      if (rival) {
        plain = std::move(*rival);
      } else {
        last = rival.error();
      }
    }
    if (!ech && !plain) return end(last);

    if (ech) {
      now = mono_ms();
      int64_t wait = plain ? kRaceReadMs : kTunnelReadMs;
      if (!rival_dialled) wait = std::min(wait, ech->started + kRivalDelayMs - now);
      race_step(*ech, buffer, out, static_cast<int>(std::max<int64_t>(wait, 1)));
      if (delivered(ech->conn)) {
        const bool accepted = ech->conn.ech_offered && ech->conn.wire.outer &&
                              ech->conn.wire.outer->ech_outcome() == wire::EchOutcome::Accepted;
        return RaceWinner{std::move(*ech), accepted ? EchVerdict::Accepted : EchVerdict::None};
      }
      if (const auto code = conn_first_failure(ech->conn)) {
        const ConnEchOutcome outcome = ech->conn.ech_outcome;
        ech.reset();
        if (outcome.kind == EchOutcomeKind::RejectedWithRetry) {
          {
            std::lock_guard<std::mutex> lock(s.driver.ech_mu);
            ech_keep_retry(s.driver.ech, host, outcome.retry_configs, wall_s(s.driver));
          }
          if (!retried) {
            retried = true;
            auto again = dial_rival(s, work, base64_encode(outcome.retry_configs), peer);
            if (again) {
              ech = std::move(*again);
              continue;
            }
            last = again.error();
          }
          ech_failed = true;
        } else if (outcome.kind == EchOutcomeKind::RejectedWithoutRetry) {
          keep_bad_config(s.driver, text);
          ech_failed = true;
        } else if (ech_gives_way(*code)) {
          last = *code;
          ech_failed = true;
        } else {
          return end(*code);
        }
      }
    }

    if (plain) {
      race_step(*plain, buffer, out, static_cast<int>(ech ? kRaceReadMs : kTunnelReadMs));
      if (delivered(plain->conn)) {
        const bool ech_lost = ech_failed || !ech || !ech->heard;
        return RaceWinner{std::move(*plain), ech_lost ? EchVerdict::Failed : EchVerdict::None};
      }
      if (const auto code = conn_first_failure(plain->conn)) {
        last = *code;
        plain.reset();
      }
    }
  }
}

// ---- the thread ----

std::optional<AnswerNote> note_for(const ConnectTarget& target, const SocketAddr& peer) {
  if (IpAddress::parse(target.host)) return std::nullopt;
  return AnswerNote{target.host, peer};
}

// The connect step: the connected event, or the stream's end. `quiet_cancel` keeps a closing
// the engine caused itself (9) out of the reports.
std::optional<Connected> connect_stream(StreamRun& s, const EngineConn& c, bool quiet_cancel) {
  const ConnectTarget target{c.connect_host, c.connect_port};
  auto connected = s.driver.connector->connect(target, s.deadline_ms, s.shared->closed);
  if (!connected) {
    if (!(quiet_cancel && connected.error() == FailureCode::ClosedByEngine))
      report_stream_event(s.driver, s.id, engine::stream::Closed{connected.error()}, true);
    return std::nullopt;
  }
  if (!report_stream_event(s.driver, s.id, engine::stream::Connected{connected->peer.to_string()},
                           false))
    return std::nullopt;
  return std::move(*connected);
}

// The ECH configuration this stream offers, or none for a plain one.
std::optional<std::string> choose_ech(EngineDriver& d, const StreamWork& work) {
  const auto* direct = std::get_if<engine::PlanDirect>(&work.plan);
  if (direct == nullptr || !work.ech_config) return std::nullopt;
  load_ech_gate(d);
  std::lock_guard<std::mutex> lock(d.ech_mu);
  return ech_choice(d.ech, *work.ech_config, direct->host, wall_s(d));
}

}  // namespace

void run_net_thread(StreamWork work) {
  EngineDriver& d = *work.driver;
  StreamRun s{d, work.stream_id, work.shared, ms_of(work.deadline), work.trust, {}};
  if (s.shared->closed.load()) return;

  const std::optional<std::string> ech = choose_ech(d, work);
  auto conn = ws_connect(work.plan, work.route, ech, *d.tls, work.request, mono_ms());
  if (!conn) {
    report_stream_event(d, s.id, engine::stream::Closed{conn.error()}, true);
    return;
  }
  // A list with nothing we can offer is as good as refused: remembered, and the stream plain.
  if (ech && !conn->ech_offered) keep_bad_config(d, *work.ech_config);
  const bool racing = conn->ech_offered;
  auto connected = connect_stream(s, *conn, racing);
  if (!connected) return;
  auto note = note_for(ConnectTarget{conn->connect_host, conn->connect_port}, connected->peer);
  conn->last_activity = mono_ms();
  if (!racing) {
    carry(std::move(s), *conn, *connected->stream, std::move(note));
    return;
  }
  auto won =
      run_ech_race(s, work, *work.ech_config,
                   Attempt{std::move(*conn), connected->stream, mono_ms(), false}, connected->peer);
  if (!won) return;
  record_verdict(d, won->verdict);
  carry(std::move(s), won->attempt.conn, *won->attempt.io, std::move(note));
}

}  // namespace zq::engine_host
