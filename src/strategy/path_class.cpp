/*
 * Judges one path observation by trying cases in a fixed order, where the first match sets level
 * and reason. Value and hint are set beforehand, and only some cases override them.
 * path_observation_from_bytes copies ten bytes into the observation's fields in order of
 * declaration.
 */
#include "strategy/path_class.h"

#include "service/reason_code.h"

namespace zq::strategy {
namespace {

using service::ReasonCode;

uint8_t code(ReasonCode c) { return static_cast<uint8_t>(c); }

}  // namespace

PathClass classify_path(const PathObservation& o) {
  PathClass r;
  // Preset values: value survives only on a flowing path, and an exit fault gives hint 3 unless a
  // working case below sets hint 2.
  r.value = o.flowing ? o.value : 0;
  r.hint = o.exit_fault ? 3 : 0;
  if (!o.present) {
    r.level = 3;
    r.reason = code(ReasonCode::NetLivenessFailed);
  } else if (o.verdict_extra != 2) {
    r.level = 4;
    r.reason = 0;
    r.verdict = o.verdict;
    r.verdict_extra = o.verdict_extra;
  } else if (!o.stalled && o.flowing) {
    r.level = 1;
    r.reason = code(ReasonCode::NetWorking);
    r.value = o.value;
    r.hint = 2;
  } else if (!o.stalled && o.probe_ok && !o.exit_fault) {
    r.level = 1;
    r.reason = code(ReasonCode::NetWorking);
    r.value = 0;
    r.hint = 2;
  } else if (!o.stalled && o.handshake_done == 1) {
    r.level = 2;
    r.reason = code(o.exit_fault ? ReasonCode::NetExitUnreachable : ReasonCode::NetInterference);
  } else if (!o.stalled) {
    r.level = 0;
    r.reason = code(ReasonCode::NetIdle);
  } else if (o.handshake_done == 0) {
    r.level = 0;
    r.reason = code(ReasonCode::NetDegraded);
  } else if (o.exit_fault) {
    r.level = 2;
    r.reason = code(ReasonCode::NetExitUnreachable);
  } else {
    r.level = 2;
    r.reason = code(ReasonCode::NetDegraded);
  }
  // marked survives only for levels 0 to 2.
  r.marked = o.marked && r.level < 3;
  return r;
}

PathObservation path_observation_from_bytes(const std::array<uint8_t, 10>& b) {
  PathObservation o;
  o.present = b[0] != 0;
  o.flowing = b[1] != 0;
  o.exit_fault = b[2] != 0;
  o.stalled = b[3] != 0;
  o.handshake_done = b[4];
  o.value = b[5];
  o.probe_ok = b[6] != 0;
  o.marked = b[7] != 0;
  o.verdict = b[8];
  o.verdict_extra = b[9];
  return o;
}

}  // namespace zq::strategy
