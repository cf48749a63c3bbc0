/*
 * Runs the router agent's main loop, one turn at a time until an identity replacement or a stopped
 * tunnel device ends it. Each turn first takes pending control requests from the shared contract
 * under its lock and tells the session engine about any change in pause or stop. When running, it
 * then drains session-socket events, queries the account, fetches a linking code, refreshes the
 * catalog and applies a phone-commanded exit; the first call that returns an error skips the later
 * ones. Every turn ends by running the world step and publishing the status, unless it was
 * skipped. Timers live in t_, facts for publishing in facts_, and the shared StatusFacts are only
 * touched under their mutex. LoopSeams hooks left empty get real defaults in the constructor.
 */
#include "agent/main_loop.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <utility>

#include "agent/ctl_server.h"
#include "agent/log_targets.h"
#include "agent/push.h"
#include "agent/sessobs.h"
#include "agent/state_files.h"
#include "agent/status_object.h"
#include "agent/stop_watch.h"
#include "agent/teardown.h"
#include "agent/util.h"
#include "agent/world_outputs.h"
#include "agent/world_tick.h"
#include "base/log.h"
#include "base/saturating.h"
#include "base/text.h"
#include "cli/show.h"
#include "engine/capabilities.h"
#include "engine/race.h"
#include "session/capture.h"
#include "session/capture_file.h"

namespace zq::agent {

namespace {

// Joins with a single "/" and no normalising: "/var/zq" and "x.txt" give "/var/zq/x.txt".
std::string in_dir(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name);
}

}  // namespace

// Running becomes Stopped when the contract is stopped or exiting. A timed pause's seconds are
// turned into milliseconds with a saturating multiply, so 90 gives 90000 and a huge value clamps
// instead of overflowing.
PauseKind pause_kind_of(const ContractState& s) {
  switch (s.pause.kind) {
    case PauseMode::Kind::Running:
      return (s.stopped || s.exiting) ? PauseKind{PauseKind::Kind::Stopped, 0} : PauseKind{};
    case PauseMode::Kind::Until:
      return PauseKind{PauseKind::Kind::PausedUntil, sat_mul(s.pause.until, 1000)};
    case PauseMode::Kind::UntilResume:
      return PauseKind{PauseKind::Kind::PausedUntilResume, 0};
  }
  // Reached only for an enum value outside the listed cases; it yields the same default PauseKind
  // as plain Running.
  return {};
}

// Stopped maps to a sign-out stop with no end time. A timed pause carries its end in milliseconds,
// and a pause until resume carries none. None means no stop event at all.
std::optional<session::StopEvent> stop_event_of(const PauseKind& kind) {
  using K = PauseKind::Kind;
  switch (kind.kind) {
    case K::None:
      return std::nullopt;
    case K::Stopped:
      return session::StopEvent{session::StopBy::Signout, std::nullopt};
    case K::PausedUntil:
      return session::StopEvent{session::StopBy::Pause, kind.until_ms};
    case K::PausedUntilResume:
      return session::StopEvent{session::StopBy::Pause, std::nullopt};
  }
  return std::nullopt;
}

// The page line is left out when page_url is empty. The closing warning depends on whether the
// account link can be removed later. The text is multi-line; print_instructions prefixes each line
// separately.
std::string link_instructions(std::string_view page_url, std::string_view code, int64_t minutes,
                              bool removable) {
  const std::string page =
      page_url.empty() ? std::string()
                       : fmt::format("Or open {} from any device on this network.\n", page_url);
  const std::string_view closing =
      removable ? "You can remove this router from your account later, in the Quorvelle app.\n"
                  "Still, do not link a router you do not own or do not control.\n"
                : "WARNING - linking is PERMANENT and one-way.\n"
                  "The app cannot undo it. Only support can, and it takes 24 hours.\n"
                  "Do not link a router you do not own or do not control.\n";
  return fmt::format(
      "This router is not linked to a Quorvelle account.\n{}To link: open the Quorvelle app, go "
      "to\n  Account > Add a device with a code, and enter this code:\nCODE {}\nThis code "
      "expires in {} minutes. A new one is printed after that.\nNo account yet? Create one in "
      "the app first.\n{}",
      page, code, minutes, closing);
}

// The lambdas below capture this, so a MainLoop must stay where it was built. ctx_ dereferences
// start.key, which therefore has to be set.
MainLoop::MainLoop(UpStart& start, LoopSeams seams)
    : s_(start),
      seams_(std::move(seams)),
      ctx_{*start.key,
           start.registration,
           linked_setter(start.status),
           start.options.pair == cli::PairMode::OnDemand,
           start.registration_attempted,
           start.io} {
  // Seeded with the load time of the catalog already held, so the first refresh waits a full
  // kCatalogRefreshSecs after that load.
  t_.catalog_at = s_.world.catalog_time;
  if (!seams_.post_observations) {
    seams_.post_observations = [this] { drain_session_obs(ctx_.transport(), s_.io.wall_ms()); };
  }
  // The socket seams get defaults only when a push channel exists; otherwise they stay empty, and
  // session_socket checks them before calling.
  if (const std::shared_ptr<PushChannel> channel = s_.world.push_channel) {
    if (!seams_.open_session_socket)
      seams_.open_session_socket = [channel, &io = s_.io] {
        open_session_socket(io, channel->socket, channel->submitter);
      };
    if (!seams_.close_session_socket)
      seams_.close_session_socket = [channel] {
        close_session_socket(channel->socket, channel->submitter);
      };
  }
  if (!seams_.print) {
    seams_.print = [](std::string_view text) {
      // Flushed at once so each line appears as soon as it is printed, even when stdout is a pipe.
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    };
  }
  if (!seams_.fetch_catalog) {
    seams_.fetch_catalog = [this](std::optional<int64_t> floor) {
      return fetch_catalog(*s_.engine, floor, s_.io.wall_secs());
    };
  }
  if (!seams_.accept_catalog) {
    seams_.accept_catalog = [this](const FetchedCatalog& fetched) {
      accept_catalog(s_.io.state_dir, *s_.engine->driver, *s_.status, fetched);
    };
  }
  if (!seams_.show_text) {
    seams_.show_text = [this] {
      cli::ShowOptions options;
      options.iface = s_.options.iface;
      options.run_dir = s_.run_dir;
      auto text = cli::render_show(options);
      // A render failure is shown as its error message, so the caller always gets some text.
      return text ? *text : text.error();
    };
  }
}

bool MainLoop::on_demand() const { return s_.options.pair == cli::PairMode::OnDemand; }

void MainLoop::print_line(std::string_view text) {
  seams_.print(fmt::format("Quorvelle: {}\n", strip_control_chars(text)));
}

// Runs wholly under the contract lock. A reconnect zeroes the issue timers and the exec time,
// drops the pushed code and the push-storm state, and asks for a recheck. While paused, a pair
// request is answered "paused" at once and a queued request gets a "paused" failure. An
// account_create while already linked gets "already_linked". Any other request is handed back for
// carry_out.
MainLoop::Intake MainLoop::contract_intake() {
  Intake in;
  Contract& c = *s_.contract;
  auto lock = lock_contract(c);
  ContractState& st = c.state;
  if (st.reconnect) {
    st.reconnect = false;
    facts_.next_issue_at = 0;
    // A reconnect asked for now tries a needed ticket again at once; the spare gate keeps.
    s_.world.issue.needed_not_before = 0;
    facts_.exec_time = 0;
    facts_.push_code.reset();
    clear_push_storm(s_.world.tick.push);
    s_.world.recheck = true;
  }
  render_status(c, st, s_.io);
  if (st.pair_end) {
    st.pair_end = false;
    t_.code_window_end = 0;
  }
  // With no client waiting for a code, a wish for one left over from an earlier turn is dropped.
  if (st.pair_waiters == 0) t_.pair_wanted = false;
  const bool running = st.pause.kind == PauseMode::Kind::Running;
  if (st.pair_begin) {
    st.pair_begin = false;
    if (running) {
      t_.pair_wanted = true;
    } else {
      st.pair_answer = std::string("paused");
      notify_answer(c);
    }
  }
  if (std::optional<PendingRequest> request = take_request(st)) {
    const int64_t now = s_.io.wall_secs();
    if (!running) {
      answer_request(c, st, Reply::failure("paused"), now);
    } else if (std::holds_alternative<AccountCreate>(*request) && [&] {
                 std::lock_guard<std::mutex> status_lock(s_.status->mu);
                 return s_.status->facts.linked;
               }()) {
      answer_request(c, st, Reply::failure("already_linked"), now);
    } else {
      in.request = std::move(request);
    }
  }
  // Skipped turns run only pause_and_stop and publish.
  in.skip = !running || st.stopped || st.exiting;
  return in;
}

// Read again after carry_out, because the request may have signed out, linked, or set exiting.
bool MainLoop::compute_skip() {
  auto lock = lock_contract(*s_.contract);
  const ContractState& st = s_.contract->state;
  return st.pause.kind != PauseMode::Kind::Running || st.stopped || st.exiting;
}

// A queued control request carried out; answers whether the loop ends (an identity replacement).
bool MainLoop::carry_out(const PendingRequest& request, int64_t now) {
  // On Linked, last_me is set to 0, so the next account_query runs on the first turn after,
  // whatever the interval. The status lock taken in each branch is released when that branch ends,
  // before the contract lock is taken below.
  AccountAnswer answer = run_account_request(ctx_, request);
  const bool replaced = std::holds_alternative<account::IdentityReplaced>(answer.outcome);
  if (const auto* linked = std::get_if<account::Linked>(&answer.outcome)) {
    t_.removable = !linked->permanent;
    t_.code_window_end = 0;
    t_.last_me = 0;
    std::lock_guard<std::mutex> lock(s_.status->mu);
    s_.status->facts.linked = true;
  } else if (replaced || std::holds_alternative<account::SignedOut>(answer.outcome)) {
    t_.account.linked = false;
    t_.account.account_removable = false;
    facts_.account_removable = false;
    t_.last_me = 0;
    wipe_book();
    std::lock_guard<std::mutex> lock(s_.status->mu);
    s_.status->facts.linked = false;
    s_.status->facts.account_last4.reset();
  }
  Contract& c = *s_.contract;
  auto lock = lock_contract(c);
  ContractState& st = c.state;
  if (std::holds_alternative<account::Linked>(answer.outcome)) {
    st.stopped = false;
  } else if (std::holds_alternative<account::SignedOut>(answer.outcome)) {
    st.stopped = true;
  } else if (replaced) {
    st.stopped = true;
    st.exiting = true;
  }
  const bool signed_out = replaced || std::holds_alternative<account::SignedOut>(answer.outcome);
  // A number kept for a client that gave up belongs to the old account, so it is dropped.
  if (signed_out) st.kept_created.reset();
  // A client that gave up still gets a created account's number on its next account_create:
  // answer_request keeps it when nobody waits.
  if (st.in_flight || std::holds_alternative<account::Linked>(answer.outcome))
    answer_request(c, st, std::move(answer.reply), now, replaced);
  render_status(c, st, s_.io);
  return replaced;
}

// Clears the memory book. The callback also resets own_line as part of the wipe.
void MainLoop::wipe_book() {
  wipe_memory_book(MemoryBookWorld{s_.world.memory, [this] { s_.world.own_line = {}; }});
}

// The contract's pause or stop, told to the session engine once each time it changes.
void MainLoop::pause_and_stop() {
  // The contract state is copied under its lock and acted on after the lock is released. told_
  // holds the last kind sent, so the engine is told only when the kind changes. A stop runs its
  // turn with account_stop and ex.stop set, and both are cleared once the turn returns. A pause
  // with a stop event runs one turn with it; a return to running starts the session as if the user
  // asked.
  PauseKind kind;
  {
    auto lock = lock_contract(*s_.contract);
    kind = pause_kind_of(s_.contract->state);
  }
  SessionWorld& w = s_.world;
  if (w.catalog && w.executor && kind != told_) {
    told_ = kind;
    SessionExecutor& ex = executor();
    ExecContext ctx = exec_context();
    const std::optional<session::StopEvent> stop = stop_event_of(kind);
    if (kind.kind == PauseKind::Kind::Stopped) {
      // A sign-out's capture starts afresh: nothing of the old account's session stays in it.
      if (w.executor->capture) session::renew_capture(*w.executor->capture, s_.io.random());
      w.executor->account_stop = true;
      w.exec_pause(stop);
      // The teardown of this turn keeps only the tickets never shown anywhere.
      ex.stop = true;
      exec_turn(ex, ctx, *stop);
      ex.stop = false;
      w.executor->account_stop = false;
    } else {
      w.exec_pause(stop);
      if (stop)
        exec_turn(ex, ctx, *stop);
      else
        start_by_user(ex, ctx);
    }
    note_qlink_status(w, ex.engine().published, w.pq_code);
    // A pause or stop took the session down in this turn, and paused turns run no world step:
    // without this the turn would publish the facts from before it, and a resume would be
    // shown as connected to a session that is gone.
    closing_outputs(ex);
  }
  // The hash is recorded only when the write succeeded or the text is empty. A failed write of
  // non-empty text leaves the old hash, so the write is tried again next turn.
  if (w.catalog && w.executor && w.executor->capture) {
    // Rewritten only when it changed: a router's flash is not worn by idle turns.
    // A failed write is tried again next turn.
    const std::string text = session::capture_text(*w.executor->capture);
    const size_t hash = std::hash<std::string>{}(text);
    if (hash != capture_hash_ && (write_session_capture(s_.run_dir, executor()) || text.empty()))
      capture_hash_ = hash;
  }
}

// Built lazily on first use from the default exec seams, which the optional exec_seams hook may
// adjust first. The same executor serves every later turn.
SessionExecutor& MainLoop::executor() {
  SessionWorld& w = s_.world;
  if (!w.session) {
    ExecSeams seams = default_exec_seams();
    if (seams_.exec_seams) seams_.exec_seams(seams);
    w.session = std::make_shared<SessionExecutor>(*w.executor, s_.io, std::move(seams));
  }
  return *w.session;
}

ExecContext MainLoop::exec_context() {
  const cli::UpCommand& o = s_.options;
  ExecContext ctx{ExecOptions{o.iface, o.fwmark, o.mtu, o.manual, o.no_auto_switch}, s_.state,
                  s_.world, s_.io};
  ctx.catalog = s_.world.catalog ? &*s_.world.catalog : nullptr;
  ctx.status = s_.status.get();
  // Whole seconds times 1000, so now_ms has one-second resolution.
  ctx.now_ms = s_.io.wall_secs() * 1000;
  ctx.started = s_.world.executor ? s_.world.executor->started : MonoTime{};
  ctx.socket_dir = seams_.socket_dir;
  ctx.calls = &ctx_;
  ctx.memory_file = s_.memory;
  if (s_.engine && s_.engine->driver) {
    // Each lambda holds its own shared reference to the driver.
    std::shared_ptr<engine_host::EngineDriver> driver = s_.engine->driver;
    ctx.driver_status = [driver] { return engine_host::driver_status(*driver); };
    ctx.current_cc = [driver] { return engine_host::driver_current_country(*driver); };
  }
  return ctx;
}

// The session WebSocket's events.
void MainLoop::session_socket(int64_t now) {
  // The queue is swapped out under its lock and processed without it, so producers are never
  // blocked while events are handled.
  std::deque<SessionSocketEvent> events;
  {
    std::lock_guard<std::mutex> lock(s_.socket_queue->mu);
    events.swap(s_.socket_queue->events);
  }
  for (const SessionSocketEvent& e : events) {
    // Any event that is neither a good open nor text, such as a failed open, is handled as a
    // closed socket and schedules a reopen.
    if (e.kind == SessionSocketEvent::Kind::Opened && e.ok) {
      t_.socket_opened_at = now;
    } else if (e.kind == SessionSocketEvent::Kind::Text) {
      // Text that is not a revocation is ignored. A revocation closes the socket, and the events
      // left in this batch are dropped along with the local deque.
      const std::optional<service::ReasonCode> code = pushed_revocation(e.bytes);
      if (!code) continue;
      if (seams_.close_session_socket) seams_.close_session_socket();
      facts_.push_code = *code;
      // The world step hands it to the session engine, under its push storm rule.
      s_.world.tick.push.pending = *code;
      break;
    } else {
      {
        std::lock_guard<std::mutex> lock(s_.socket_queue->mu);
        s_.socket_queue->active = false;
      }
      // A socket that stayed open for more than 59 seconds starts backing off again at 5 seconds.
      // Otherwise the delay doubles, is at least 5, and never exceeds kSocketBackoffMaxSecs: 0,
      // then 5, 10, 20 and so on.
      t_.socket_backoff =
          (t_.socket_opened_at != 0 && now - t_.socket_opened_at > 59)
              ? 5
              : std::min(std::max<int64_t>(2 * t_.socket_backoff, 5), kSocketBackoffMaxSecs);
      t_.socket_reopen_at = now + t_.socket_backoff;
      t_.socket_opened_at = 0;
    }
  }
  // The reopen waits until its time even when it was scheduled in an earlier turn.
  if (t_.socket_reopen_at != 0 && now >= t_.socket_reopen_at) {
    t_.socket_reopen_at = 0;
    if (seams_.open_session_socket) seams_.open_session_socket();
  }
}

// The account query (/v1/me) when it is due.
std::optional<std::string> MainLoop::account_query(int64_t now) {
  // An unlinked router inside its code window is polled at kMeUnlinkedSecs, presumably the shorter
  // interval. A linked one, or an on-demand router outside the window, is polled at kMeLinkedSecs.
  // last_me changes only on a 200 reply, so a failed query is retried on the next turn.
  const bool outside_window = on_demand() && now >= t_.code_window_end;
  const int64_t interval = (t_.account.linked || outside_window) ? kMeLinkedSecs : kMeUnlinkedSecs;
  if (now - t_.last_me < interval) return std::nullopt;
  const State& state = s_.state;
  std::optional<LocationChoice> report;
  {
    std::lock_guard<std::mutex> lock(s_.status->mu);
    const StatusFacts& f = s_.status->facts;
    // The location report is built from a consistent view of the status rows, taken under the
    // status lock.
    const std::string tier(service::tier_name(fresh_within_week(state, now)));
    const std::optional<std::string> in_effect =
        s_.options.remote_location_check ? t_.account.desired_location : f.location;
    report = check_location_choice(t_.account.desired_at.value_or(0), t_.account.desired_location,
                                   s_.options.location.has_value(), f.rows, tier, in_effect);
  }
  std::optional<MeReport> me_report;
  if (report) me_report = MeReport{report->first, report->second};
  // The deadline is now in milliseconds plus the timeout, with saturating arithmetic so a huge
  // clock cannot overflow it.
  auto reply = cp_authed_request(ctx_, s_.registration, kMePath, me_body(me_report), true,
                                 sat_add(sat_mul(now, 1000), kAccountCallTimeoutMs));
  if (!reply) return reply.error();
  if (reply->status != 200) return fmt::format("/v1/me: {} {}", reply->status, trim(reply->body));
  t_.last_me = now;
  const bool allowed = remote_location_allowed(s_.options.remote_location, s_.io.state_dir);
  const MeChanges changes = apply_me_reply(*reply, now, allowed, s_.state, t_.account);
  s_.world.tick.quota_word = t_.account.carrier_state;
  if (changes.became_unlinked) wipe_book();
  {
    std::lock_guard<std::mutex> lock(s_.status->mu);
    StatusFacts& f = s_.status->facts;
    f.linked = t_.account.linked;
    f.account_last4 = t_.account.account_last4;
    f.tier = t_.account.tier_word;
    f.blocked = t_.account.blocked;
    // A shown code is cleared once the router is linked or once the code has expired.
    if (t_.account.linked || now >= t_.next_code_at) {
      f.pair_code.reset();
      f.pair_text.reset();
    }
  }
  facts_.account_removable = t_.account.account_removable;
  if (changes.became_linked) {
    const std::string who =
        on_demand() ? std::string("an account")
                    : fmt::format("account ending {}", t_.account.account_last4.value_or("????"));
    print_line(fmt::format("linked to {}.{}", who, t_.removable ? "" : " Linking is permanent."));
    ::unlink(in_dir(s_.io.state_dir, kLinkInstructionsFile).c_str());
    ::unlink(in_dir(s_.run_dir, kLinkInstructionsFile).c_str());
    t_.printed_code.reset();
    t_.code_window_end = 0;
  }
  persist_state(s_.state, s_.io.state_dir);
  return std::nullopt;
}

// Minutes are rounded down and never negative. A code that expires 150 s from now shows "2
// minutes", and one already expired shows 0.
void MainLoop::print_instructions(const PairCode& code, int64_t now) {
  t_.next_code_at = code.expires_at;
  t_.removable = !code.permanent;
  const int64_t minutes = std::max<int64_t>(0, code.expires_at - now) / 60;
  std::string page;
  {
    std::lock_guard<std::mutex> lock(s_.status->mu);
    page = s_.status->facts.page_url;
  }
  const std::string text = link_instructions(page, code.code, minutes, t_.removable);
  std::string_view rest = text;
  std::string out;
  // Each line gets its own "Quorvelle: " prefix. The text ends in a newline, so no empty prefixed
  // line is added at the end. The stored file and pair_text keep the text without prefixes.
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    out += fmt::format("Quorvelle: {}\n", strip_control_chars(line));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  seams_.print(out);
  const std::string path = in_dir(s_.io.state_dir, kLinkInstructionsFile);
  if (auto w = write_file_atomic(path, text); !w)
    ZQ_LOG(Warn, kInstructionsTarget, fmt::format("could not write {}", path),
           {"error", w.error()});
  {
    std::lock_guard<std::mutex> lock(s_.status->mu);
    s_.status->facts.pair_code = code.code;
    s_.status->facts.pair_text = text;
  }
  t_.printed_code = code.code;
}

// The linking code while the device is not linked.
std::optional<std::string> MainLoop::linking_code(int64_t now) {
  // A router that is already linked fetches no code. A pending on-demand ask is answered
  // "already_linked".
  if (t_.account.linked) {
    if (t_.pair_wanted) facts_.pair_answer = PairAnswer(std::string("already_linked"));
    t_.pair_wanted = false;
    return std::nullopt;
  }
  // On demand, a code is fetched only when a client asked for one. Otherwise a code is fetched
  // whenever the previous one has expired.
  const bool due = on_demand() ? t_.pair_wanted : now >= t_.next_code_at;
  if (!due) return std::nullopt;
  t_.pair_wanted = false;
  auto reply = cp_call(ctx_, kPairPath, "{}");
  // On-demand outcomes go to the waiting client as an answer, never as a turn error. A missing
  // reply or an unknown status is answered "unreachable".
  if (on_demand()) {
    PairAnswer answer = std::string("unreachable");
    if (reply && reply->status == 429) {
      answer = std::string("rate_limited");
    } else if (reply && reply->status == 409) {
      answer = std::string("already_linked");
    } else if (reply && reply->status == 201) {
      if (std::optional<PairCode> code = read_pair_code(reply->body)) {
        // The window closes at whichever comes first: kCodeWindowSecs from now, or the code's
        // expiry.
        t_.code_window_end = std::min(now + kCodeWindowSecs, code->expires_at);
        t_.removable = !code->permanent;
        answer = PairCodeAnswer{code->code, code->expires_at, code->permanent};
      } else {
        answer = std::string("bad_reply");
      }
    }
    facts_.pair_answer = std::move(answer);
    return std::nullopt;
  }
  if (reply && reply->status == 201) {
    if (std::optional<PairCode> code = read_pair_code(reply->body)) {
      print_instructions(*code, now);
      return std::nullopt;
    }
  }
  // Any result other than a printed code retries after kPairRetrySecs. A 409 (already linked) is
  // not reported as an error.
  t_.next_code_at = now + kPairRetrySecs;
  if (!reply) return reply.error();
  if (reply->status != 201 && reply->status != 409)
    return fmt::format("{}: {} {}", kPairPath, reply->status, trim(reply->body));
  return std::nullopt;
}

// The catalog, fetched again once it is old enough.
void MainLoop::catalog_refresh(int64_t now) {
  // The current catalog's generated_at is passed as a floor. An empty success means nothing newer
  // exists, and still resets the timer. A failed fetch leaves catalog_at alone, so it is tried
  // again next turn.
  if (now - t_.catalog_at < kCatalogRefreshSecs) return;
  std::optional<int64_t> floor;
  if (s_.world.catalog) floor = s_.world.catalog->generated_at;
  CatalogFetch got = seams_.fetch_catalog(floor);
  if (!got) {
    ZQ_LOG(Warn, kTickTarget, fmt::format("catalog refresh: {}", got.error()));
    return;
  }
  if (*got) {
    FetchedCatalog& fetched = **got;
    seams_.accept_catalog(fetched);
    {
      std::lock_guard<std::mutex> lock(s_.shared_catalog->mu);
      // The shared copy is made before the catalog is moved into the world, because the move
      // empties fetched.catalog.
      s_.shared_catalog->catalog = fetched.catalog;
    }
    s_.world.catalog = std::move(fetched.catalog);
    s_.world.catalog_time = now;
    s_.world.tick.doc_text = std::move(fetched.text);
    // doc_generation is bumped so the world step can notice that doc_text changed.
    ++s_.world.tick.doc_generation;
  }
  t_.catalog_at = now;
}

WorldStep MainLoop::world_step(bool cp_failed) {
  SessionWorld& w = s_.world;
  // Nothing runs until both a catalog and an executor exist.
  if (!w.catalog || !w.executor) return WorldStep::NotRun;
  SessionExecutor& ex = executor();
  ExecContext ctx = exec_context();
  WorldTickEnv env;
  env.iface = s_.options.iface;
  env.location = s_.options.location;
  env.fail_closed = s_.options.fail_closed;
  env.socket_dir = seams_.socket_dir;
  env.last_me = &t_.last_me;
  env.current_cc = ctx.current_cc;
  env.improve_route = [](SessionExecutor& e, ExecContext& c) {
    if (e.seams().improve_route) e.seams().improve_route(c);
  };
  // A failed uapi read leaves dev empty, and the pq code and qlink view are derived from that
  // empty value.
  env.note_qlink_status = [this](SessionExecutor& e) {
    std::optional<uapi::UapiDevice> dev;
    if (auto got = uapi::uapi_get(seams_.socket_dir, s_.options.iface)) dev = std::move(*got);
    s_.world.pq_code = session_peer_pq_code(dev);
    qlink_view_ = read_qlink_view(s_.world, dev);
    note_qlink_status(s_.world, e.engine().published, s_.world.pq_code);
  };
  env.outputs = [this](SessionExecutor& e, ExecContext&) { closing_outputs(e); };
  return world_tick(&ex, ctx, w.tick, env, cp_failed) ? WorldStep::Ran : WorldStep::NotRun;
}

void MainLoop::closing_outputs(SessionExecutor& ex) {
  OutputsEnv o;
  o.run_dir = s_.run_dir;
  o.state_dir = s_.io.state_dir;
  o.iface = s_.options.iface;
  o.location_option = s_.options.location;
  o.now = s_.io.wall_secs();
  o.render_show = [this] {
    cli::ShowOptions options;
    options.iface = s_.options.iface;
    options.run_dir = s_.run_dir;
    options.socket_dir = seams_.socket_dir;
    return cli::render_show(options);
  };
  if (s_.engine && s_.engine->driver) {
    o.count = [driver = s_.engine->driver](EvidenceTable& table, uint32_t& unseen) {
      const engine::CapCounters counters = engine_host::driver_evidence_counts(*driver);
      table = counters.counts;
      unseen = counters.missed;
    };
  }
  // The outputs and facts_ both come from the snapshot the engine last published.
  const session::StatusSnapshot& facts = ex.engine().published;
  world_outputs(s_.world, facts, qlink_view_, s_.status.get(), o);
  fill_world_facts(s_.world, facts, facts_);
}

// An exit commanded from a phone (seen once), written as the desired location unless --location
// pins the router.
std::optional<std::string> MainLoop::phone_exit(int64_t now) {
  // desired_at 0 means no command. A command equal to desired_seen_at has already been handled.
  // The new time is recorded before checking, so a command that is ignored or refused is still
  // handled only once, and the state is persisted either way.
  const int64_t at = t_.account.desired_at.value_or(0);
  if (at == 0 || at == s_.state.desired_seen_at) return std::nullopt;
  s_.state.desired_seen_at = at;
  if (s_.options.location) {
    ZQ_LOG(Warn, kTickTarget,
           "an exit was commanded from a phone, but this router is pinned by --location -- "
           "ignored");
  } else if (const std::optional<std::string>& location = t_.account.desired_location) {
    LocationCheck check;
    {
      std::lock_guard<std::mutex> lock(s_.status->mu);
      const std::string tier(service::tier_name(fresh_within_week(s_.state, now)));
      check = catalog_has_location(s_.status->facts.rows, tier, *location);
    }
    if (check == LocationCheck::Ok) {
      // The control socket and the status page write this file too: whole-file replacement
      // under the state-files lock, so no reader ever sees a torn location.
      tl::expected<void, std::string> written;
      {
        StateFilesLock held;
        written = write_file_atomic(in_dir(s_.io.state_dir, kDesiredLocationFile), *location);
      }
      if (!written) {
        ZQ_LOG(Warn, kTickTarget, "could not write desired-location for a phone-commanded exit",
               {"error", written.error()});
      } else {
        t_.exit_changed_at = now;
        facts_.exit_changed_at = now;
        ZQ_LOG(Info, kTickTarget, "exit commanded from a phone", {"location", *location});
      }
    } else {
      // Any result other than Ok, unknown or not-live is reported as a tier refusal.
      const char* why = check == LocationCheck::UnknownLocation ? "unknown"
                        : check == LocationCheck::NotLive       ? "not_live"
                                                                : "tier";
      ZQ_LOG(Warn, kTickTarget, "a phone-commanded exit was refused", {"location", *location},
             {"why", why});
    }
  }
  persist_state(s_.state, s_.io.state_dir);
  return std::nullopt;
}

// The turn's outcome: the world step, told whether a control-plane call failed, and the status
// page's error line.
void MainLoop::turn_outcome(const std::optional<std::string>& error) {
  // A world_tick seam replaces the step entirely. Without one, the real world step runs only when
  // seams_.world_step is set.
  const auto world_tick = [this](bool cp_failed) {
    if (seams_.world_tick) return seams_.world_tick(cp_failed);
    return seams_.world_step ? world_step(cp_failed) : WorldStep::NotRun;
  };
  // Success clears the status error and resets the failure count that publish reads as "failing".
  if (!error) {
    world_tick(false);
    const bool allowed = remote_location_allowed(s_.options.remote_location, s_.io.state_dir);
    std::lock_guard<std::mutex> lock(s_.status->mu);
    StatusFacts& f = s_.status->facts;
    f.road = facts_.road;
    f.servers = facts_.servers;
    f.remote_location = allowed;
    f.last_error.reset();
    t_.failures = 0;
    return;
  }
  ZQ_LOG(Warn, kUpTarget, *error);
  ++t_.failures;
  world_tick(true);
  // The show text is rendered before the status lock is taken.
  const std::string show = seams_.show_text();
  std::lock_guard<std::mutex> lock(s_.status->mu);
  s_.status->facts.last_error = *error;
  s_.status->facts.show = show;
}

// Without a contract there is nowhere to publish, so nothing is done.
void MainLoop::publish(int64_t now) {
  if (!s_.contract) return;
  TickInputs in;
  in.desired_location = desired_location(s_.options, s_.io.state_dir);
  in.tier_word = std::string(service::tier_name(fresh_within_week(s_.state, now)));
  in.remote_allowed = remote_location_allowed(s_.options.remote_location, s_.io.state_dir);
  in.wallet = &s_.state.vouchers;
  in.failing = t_.failures > 0;
  in.now = now;
  publish_tick_status(*s_.contract, facts_, in, seams_.tick_io, s_.io);
}

// With a contract, an identity replacement ends the loop before anything else runs. pause_and_stop
// runs on every turn, even a skipped one. Without a contract, no pause or stop is handled at all.
// account_query, linking_code and phone_exit stop the chain at their first error, and
// catalog_refresh runs only when no error came before it.
MainLoop::TurnEnd MainLoop::turn() {
  if (s_.contract) {
    Intake intake = contract_intake();
    bool skip = intake.skip;
    if (intake.request) {
      if (carry_out(*intake.request, s_.io.wall_secs())) return TurnEnd::Exit;
      skip = compute_skip();
    }
    pause_and_stop();
    if (skip) {
      publish(s_.io.wall_secs());
      return TurnEnd::Next;
    }
  }
  const int64_t now = s_.io.wall_secs();
  if (seams_.post_observations) seams_.post_observations();
  session_socket(now);
  std::optional<std::string> error = account_query(now);
  if (!error) error = linking_code(now);
  if (!error) catalog_refresh(now);
  if (!error) error = phone_exit(now);
  turn_outcome(error);
  publish(now);
  return TurnEnd::Next;
}

// left_ms never goes below 0, so an overdue wake ends the wait at once.
void MainLoop::wait() {
  // The session engine asked to be stepped by then: the next turn must come in time.
  std::optional<int64_t> left_ms;
  if (s_.world.session && s_.world.session->next_wake_ms)
    left_ms = std::max<int64_t>(0, *s_.world.session->next_wake_ms - s_.io.wall_secs() * 1000);
  if (s_.contract) {
    std::optional<MonoTime> deadline;
    if (left_ms) deadline = s_.io.mono() + std::chrono::milliseconds(*left_ms);
    wait_next_tick(*s_.contract, s_.io, deadline);
  } else {
    int64_t secs = kNoContractTurnSecs;
    // Rounded up to whole seconds and clamped to between 1 and kNoContractTurnSecs: 1500 ms waits
    // 2 s, and 0 ms waits 1 s.
    if (left_ms) secs = std::clamp<int64_t>((*left_ms + 999) / 1000, 1, kNoContractTurnSecs);
    // In one-second slices that end once the device has stopped.
    for (int64_t left = secs; left > 0 && !device_stopped(); --left) s_.io.sleep_secs(1);
  }
}

// Waits, under the contract lock and for at most delivery_limit, for the identity_replace reply to
// reach its client before the process exits.
void MainLoop::finish_exit() {
  bool delivered = false;
  if (s_.contract) {
    auto lock = lock_contract(*s_.contract);
    delivered = await_delivery(*s_.contract, lock, seams_.delivery_limit);
  }
  if (!delivered) ZQ_LOG(Warn, kUpTarget, "the identity_replace reply was not written in time");
  ZQ_LOG(Info, kUpTarget, "machine key replaced: exiting so zq starts again under it");
}

// Ends either when a turn returns Exit, after finish_exit, or when the device has stopped.
tl::expected<void, std::string> MainLoop::run() {
  while (turn() == TurnEnd::Next) {
    wait();
    // SIGINT and SIGTERM may reach the device's event loop rather than end the process: a router
    // agent without its tunnel has nothing left to do.
    if (device_stopped()) {
      ZQ_LOG(Info, kUpTarget, "the tunnel device stopped: exiting");
      return {};
    }
  }
  finish_exit();
  return {};
}

tl::expected<void, std::string> main_loop(UpStart& start, LoopSeams seams) {
  MainLoop loop(start, std::move(seams));
  return loop.run();
}

// Turns on the real world step and the system tick io. Without a device, device_stopped stays
// unset and no stop watch is made.
tl::expected<void, std::string> run_main_loop(UpStart& start, std::string socket_dir) {
  LoopSeams seams;
  device::Device* dev = start.device ? start.device->device().get() : nullptr;
  seams.socket_dir = socket_dir;
  seams.world_step = true;
  seams.tick_io = system_tick_io(std::move(socket_dir), start.options.iface, dev);
  if (!dev) return main_loop(start, std::move(seams));
  const auto stopped = [dev] { return device::device_stopping(*dev); };
  seams.device_stopped = stopped;
  // A stop ends the wait between turns and the engine host, so that a control-plane call in
  // flight returns at once and the loop sees the stop within about a second.
  const DeviceStopWatch watch(start.io, stopped,
                              [contract = start.contract, engine = start.engine.get()] {
                                if (contract) wake_loop(*contract);
                                if (engine) engine_host::shutdown_driver(*engine);
                              });
  return main_loop(start, std::move(seams));
}

}  // namespace zq::agent
