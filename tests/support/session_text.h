// A full text form of the session engine's outputs, for tests that compare two runs byte for
// byte and for the harness's log. Every field is written, so two outputs with equal text are
// equal.
#pragma once

#include <fmt/format.h>

#include <string>

#include "session/engine.h"
#include "session/note.h"

namespace zq::session::testing {

// Writes an absent value as "-" and a present one as its decimal digits, so 5 gives "5"; "-" can
// never be a number's text, so absent and present never collide.
inline std::string opt_text(const std::optional<int64_t>& v) {
  return v ? std::to_string(*v) : "-";
}

inline std::string request_text(const LocationRequest& r) {
  // An unset location is written as "-", and the cause goes out as its integer value.
  return fmt::format("loc={} rc={} fa={} vt={} fo={} fk={} so={} hops={} dt={} cause={}",
                     r.location.value_or("-"), r.require_carrier, r.follow_alt, r.via_transit,
                     r.fwd_once, r.fresh_key, r.spare_only, r.hops, r.drop_transit_cc,
                     static_cast<int>(r.cause));
}

inline std::string effect_text(const SessionEffect& fx) {
  // Kind and code go out as integers; an absent request writes "req=-", and a present one puts its
  // whole field list inline.
  return fmt::format(
      "fx {} id={} flag={} mode={} counter={} value={} target={} code={} req={} "
      "text={}",
      static_cast<int>(fx.kind), fx.id, fx.flag, fx.mode, fx.counter, fx.value, fx.target,
      static_cast<int>(fx.code), fx.request ? request_text(*fx.request) : "-", fx.text);
}

inline std::string snapshot_text(const StatusSnapshot& s) {
  // The nine flags after "flags=" run together with no separator; an absent stop cause writes
  // "-1/-" and an absent refusal_holds_path writes -1.
  return fmt::format(
      "st v={} wake={} expiry={} stop={}/{} target={} status={}/{} flags={}{}{}{}{}{}{}{}{} "
      "rhp={} level={} reason={} hd={} pq={} refusal={}",
      s.version, opt_text(s.wake), opt_text(s.expiry),
      s.stop_cause ? static_cast<int>(s.stop_cause->by) : -1,
      s.stop_cause ? opt_text(s.stop_cause->until) : "-", s.target.value_or("-"),
      static_cast<int>(s.status.stage), static_cast<int>(s.status.code), s.display_flag, s.switched,
      s.healthy, s.working, s.halted, s.held, s.paused, s.connected_once, s.budget_notified,
      s.refusal_holds_path ? static_cast<int>(*s.refusal_holds_path) : -1, s.path_level,
      static_cast<int>(s.reason), static_cast<int>(s.halt_display_code),
      static_cast<int>(s.pq_code), static_cast<int>(s.refusal_code));
}

inline std::string output_text(const SessionOutput& out) {
  // The text is a wake/after line, then the snapshot line if there is one, then one line per
  // effect and one per note, in output order.
  std::string t = fmt::format("wake={} after={}\n", opt_text(out.wake),
                              out.after ? std::to_string(*out.after) : "-");
  if (out.status) t += snapshot_text(*out.status) + "\n";
  for (const auto& fx : out.effects) t += effect_text(fx) + "\n";
  for (const auto& n : out.notes) {
    // The raw fields a, b, c, n and v follow the note's text, so two notes with the same text but
    // different fields still differ.
    t += fmt::format("{} [{} {} {} {} {}]\n", note_text(n), n.a, n.b, n.c, n.n, n.v);
  }
  return t;
}

}  // namespace zq::session::testing
