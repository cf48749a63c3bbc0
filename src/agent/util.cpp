/*
 * Shared helpers of the agent: path and identifier rules, the JSON form of a label, a filtered
 * road snapshot, the wallet's keep-or-drop tests and the carrier memory wipe. All three voucher
 * tests go through one local helper that records a dropped ticket's identifier. The wipe does its
 * file work under the MemoryFile's own lock.
 */
#include "agent/util.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "agent/log_targets.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/os_error.h"
#include "device/roads/road_set.h"

namespace zq::agent {
namespace {

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Removes `path`; a file that is not there counts as removed. The reason otherwise.
std::optional<std::string> remove_failure(const std::string& path) {
  // errno is read only after unlink failed, so ENOENT here means the file was already gone and
  // counts as removed.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return std::nullopt;
  return path + ": " + os_error_text(errno);
}

}  // namespace

std::string run_dir(const cli::UpCommand& options) {
  return options.run_dir.value_or(options.state);
}

std::string tmp_path(const std::string& path) { return path + ".tmp"; }

std::optional<std::string> check_short_id(const std::optional<std::string>& text) {
  // An empty text gives none, as does one of five or more characters or one with any byte outside
  // ASCII letters and digits, such as '-'.
  if (!text || text->empty() || text->size() > 4) return std::nullopt;
  if (!std::all_of(text->begin(), text->end(), is_ascii_alnum)) return std::nullopt;
  return text;
}

json::Json cc_label_json(const service::Label& label) {
  json::Json out = json::Json::object();
  out["cc"] = label.cc;
  out["d"] = label.d;
  out["sig"] = label.sig;
  return out;
}

std::optional<device::roads::RoadStatus> qlink_snapshot(QlinkSnapshotSource* runtime) {
  if (runtime == nullptr) return std::nullopt;
  auto snapshot = runtime->road_snapshot();
  if (!snapshot) return std::nullopt;
  // Only a current road whose kind code is 0 keeps its pq byte; any other current kind has it
  // overwritten with 255.
  if (snapshot->current_kind && device::roads::road_kind_code(*snapshot->current_kind) != 0)
    snapshot->tunnel_state = 255;
  return snapshot;
}

std::string voucher_id(const service::Voucher& v) {
  return std::string(kVoucherIdPrefix) + hex_encode(v.nonce);
}

namespace {

// Returns `keep` unchanged, so each voucher test can be used directly as a filter predicate.
bool keep_or_note(bool keep, std::vector<std::string>& dropped, const service::Voucher& v) {
  if (!keep) dropped.push_back(voucher_id(v));
  return keep;
}

}  // namespace

bool voucher_keeps_over_restart(std::vector<std::string>& dropped, const service::Voucher& v) {
  return keep_or_note(v.presented.has_value(), dropped, v);
}

bool voucher_never_presented(std::vector<std::string>& dropped, const service::Voucher& v) {
  return keep_or_note(v.presented == service::Presented::never(), dropped, v);
}

bool voucher_live_at(int64_t now, std::vector<std::string>& dropped, const service::Voucher& v) {
  return keep_or_note(now < service::voucher_expires_at(v), dropped, v);
}

void wipe_memory_book(MemoryBookWorld world) {
  if (world.claim) {
    MemoryFile& file = *world.claim->file;
    std::optional<std::string> failure;
    {
      const std::lock_guard lock(file.mu);
      // The generation is raised before either removal, under the same lock.
      file.generation += 1;
      failure = remove_failure(tmp_path(file.path));
      // A failure removing the book replaces one on the .tmp file, so when both fail the logged
      // reason is the book's.
      if (auto book = remove_failure(file.path)) failure = std::move(book);
      file.wiped = failure.has_value();
    }
    if (failure) ZQ_LOG(Warn, kLoopStateTarget, "book wipe failed", {"error", *failure});
    world.claim.reset();
  }
  if (world.clear_book) world.clear_book();
}

}  // namespace zq::agent
