/*
 * Collects what a session engine start event needs from the state directory and hands it over
 * through StartRecord. load_session_record reads the carrier memory's own line and second-stage
 * half, the session record (rebased when its clock ran ahead), and the boot fingerprint, and it
 * offers the saved session.conf as adoptable when state shows an unexpired session.
 * boot_fingerprint hashes a per-install salt with the boot id, creating the salt file when it is
 * missing or malformed. Unreadable inputs are left absent rather than reported.
 */
#include "agent/session_record.h"

#include <array>
#include <vector>

#include "agent/session_files.h"
#include "agent/startup.h"
#include "agent/state_files.h"
#include "base/encoding.h"
#include "base/file_read.h"
#include "base/random.h"
#include "base/saturating.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "session/record.h"
#include "strategy/improve_doc.h"
#include "strategy/memory_book.h"

namespace zq::agent {

namespace {

std::optional<std::vector<uint8_t>> salt_of(std::string_view text) {
  text = trim(text);
  // Only exactly 32 characters after trimming are accepted; upper-case hex digits are lowered
  // before decoding.
  if (text.size() != 32) return std::nullopt;
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return hex_decode(lower);
}

}  // namespace

void rebase_session_record(session::SessionRecord& r, int64_t now_ms) {
  // Only a record more than kRecordAheadMs ahead is rebased. For example, at = now + 120000 moves
  // to now, and each sub-record's nonzero at moves back 120000; zeros stay zero because they mean
  // unset.
  if (r.at <= now_ms || r.at - now_ms <= kRecordAheadMs) return;
  const int64_t shift = r.at - now_ms;
  r.at = now_ms;
  auto back = [shift](int64_t& t) {
    if (t != 0) t -= shift;
  };
  if (r.halt) back(r.halt->at);
  if (r.chain) back(r.chain->at);
  if (r.wait) back(r.wait->at);
  if (r.headless) back(r.headless->at);
}

std::optional<std::string> boot_fingerprint(const std::string& state_dir,
                                            const std::string& boot_id_path) {
  const std::optional<std::string> boot_id = read_text_file(boot_id_path);
  // Without a boot id the salt file is neither read nor created.
  if (!boot_id) return std::nullopt;
  const std::string salt_path = state_dir + "/" + std::string(kSessionSaltFile);
  std::optional<std::vector<uint8_t>> salt;
  if (auto text = read_text_file(salt_path)) salt = salt_of(*text);
  // A missing or malformed salt is replaced; if it cannot be drawn or saved there is no
  // fingerprint, so none ever rests on a salt that was not stored.
  if (!salt) {
    std::vector<uint8_t> fresh(16);
    if (!try_fill_random(fresh)) return std::nullopt;
    if (!write_file_atomic(salt_path, hex_encode(fresh))) return std::nullopt;
    salt = std::move(fresh);
  }
  std::vector<uint8_t> input = *salt;
  const std::string_view id = trim(*boot_id);
  input.insert(input.end(), id.begin(), id.end());
  const std::array<uint8_t, 32> digest = crypto::sha256(input);
  // Only the first 8 digest bytes are kept, giving 16 hex digits.
  return hex_encode(std::span<const uint8_t>(digest.data(), 8));
}

StartRecord load_session_record(const ExecContext& ctx, const std::string& boot_id_path) {
  StartRecord out;
  const int64_t now_ms = ctx.now_ms;
  // A negative clock reading counts as second 0.
  const uint64_t now_s = static_cast<uint64_t>(std::max<int64_t>(0, now_ms / 1000));

  // The carrier memory: its own line and the second-stage half of its memo.
  out.improve = "{}";
  if (ctx.world.memory && ctx.world.memory->file) {
    if (const auto text = read_memory_file(*ctx.world.memory->file)) {
      const strategy::MemoryBook book = strategy::load_book(*text);
      out.memory = strategy::book_line_text(strategy::own_book_line(book, now_s));
      if (book.improve_memo)
        if (const auto half = strategy::parse_s2_half(*book.improve_memo))
          out.improve = strategy::s2_half_json(*half);
    }
  }

  const std::string rec_path = ctx.io.state_dir + "/" + std::string(kSessionRecordFile);
  // An oversized session.rec is ignored entirely rather than parsed in part.
  if (const auto text = read_text_file(rec_path); text && text->size() <= kSessionRecordMaxBytes) {
    out.record = session::parse_session_record(*text);
    if (out.record) {
      rebase_session_record(*out.record, now_ms);
      // The dwell belongs with the second-stage memory it was measured under.
      if (out.improve == "{}") out.record->dwell.reset();
    }
  }

  // An empty string stands for no fingerprint.
  out.boot = boot_fingerprint(ctx.io.state_dir, boot_id_path).value_or("");

  // A saved session is only offered while state records an expiry; a conf that is absent,
  // escalated or unparsable is not offered.
  if (ctx.state.session_expires > 0) {
    const auto conf = read_state_text(ctx.io.state_dir, kSessionConfFile);
    const auto hop = read_state_text(ctx.io.state_dir, kSessionHopFile);
    if (conf)
      if (const auto marks = mark_escalated_session(*conf, hop)) {
        session::Adoptable a;
        // The expiry is scaled from seconds to milliseconds with a saturating multiply, so a huge
        // value cannot overflow.
        a.expires_at = sat_mul(ctx.state.session_expires, 1000);
        a.place = ctx.state.location;
        a.qlink = marks->carrier_hop;
        a.pq_wanted = marks->pq_wanted;
        out.adoptable = a;
      }
  }
  return out;
}

}  // namespace zq::agent
