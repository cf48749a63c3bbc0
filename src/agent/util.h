// Small routines several parts of the agent share, gathered so that each rule is stated once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/memory_file.h"
#include "base/json.h"
#include "cli/command_line.h"
#include "device/roads/road_list.h"
#include "service/label.h"
#include "service/voucher.h"

namespace zq::agent {

// Every ticket's identifier starts with this, followed by the hex of its nonce.
inline constexpr std::string_view kVoucherIdPrefix = "net.quorvelle.voucher.";

// --run-dir when given, else --state.
std::string run_dir(const cli::UpCommand& options);
// ".tmp" appended to the last component ("/etc/quorvelle/carrier.memory.tmp").
std::string tmp_path(const std::string& path);
// The text when it has 1 to 4 characters, each an ASCII letter or digit; none otherwise.
std::optional<std::string> check_short_id(const std::optional<std::string>& text);
// {"cc": text, "d": number, "sig": text}, members in this order.
json::Json cc_label_json(const service::Label& label);

// The running carrier runtime as this file reads it. The runtime implements it; a test plays it.
class QlinkSnapshotSource {
 public:
  virtual ~QlinkSnapshotSource() = default;
  // The road list with the current road's kind and flags; none while it has none.
  virtual std::optional<device::roads::RoadStatus> road_snapshot() = 0;
};
// The runtime's road snapshot, or none without a runtime or a snapshot. On a current road of a
// stream kind (tcp, cdn, meet) the post-quantum byte (`tunnel_state`) does not describe that
// road and reads 255 (none); on udp and transit it is kept.
std::optional<device::roads::RoadStatus> qlink_snapshot(QlinkSnapshotSource* runtime);

// "net.quorvelle.voucher." and the 32 lowercase hex digits of the nonce.
std::string voucher_id(const service::Voucher& v);

// Keep-or-drop tests for walking the wallet in order; each appends a dropped ticket's identifier
// to `dropped`, so the list comes out in wallet order.
// Across a restart: drops an unset mark; keeps Never, At and SiblingAt.
bool voucher_keeps_over_restart(std::vector<std::string>& dropped, const service::Voucher& v);
// After a sign-out: keeps Never only.
bool voucher_never_presented(std::vector<std::string>& dropped, const service::Voucher& v);
// Keeps a ticket while now (Unix seconds) is before its expiry; drops it from that second on.
bool voucher_live_at(int64_t now, std::vector<std::string>& dropped, const service::Voucher& v);

// What the memory wipe touches of the session world.
struct MemoryBookWorld {
  std::optional<MemoryClaim>& claim;  // the world's claim on carrier.memory; none: not held
  std::function<void()> clear_book;   // clears the in-memory book (entries and counters)
};
// Forgets the carrier memory book (the router stopped being linked, signed out, or replaced its
// identity). With a claim: under the file's lock raise the generation (older writers stop),
// remove "<book>.tmp" and then the book (a missing file is fine), and set `wiped` when a removal
// failed otherwise (WARN "book wipe failed": the book may still be on disk and must not be read);
// then drop the claim. Always clears the in-memory book. Never fails its caller.
void wipe_memory_book(MemoryBookWorld world);

}  // namespace zq::agent
