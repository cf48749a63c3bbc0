// Session observations: one anonymous report per session, posted to the session host under a
// one-day observation token instead of any device identity. The token is asked for on the ticket
// issue request (prepare_obs_token) and read back from its answer (refresh_obs_tickets); the
// country label that comes with it is filed under a hash salted with the nonce of the ticket it
// came with, so only that ticket finds it again.
//
// I/O contract. The observation state is one process-wide record behind its mutex, made empty on
// first use; every function here takes the lock itself, except where it is handed the locked
// state. Nothing here logs a nonce, a token, an authorization or a label signature: the token and
// the blinding state live in wiped buffers, and a token is held only after it verified under the
// day's catalog key. post_session_obs blocks on the transport for at most 8 s; its answer is
// dropped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/log_targets.h"
#include "base/secret.h"
#include "engine/evidence.h"
#include "service/catalog.h"
#include "service/device_key.h"
#include "service/label.h"
#include "service/token.h"
#include "service/token_keys.h"
#include "service/transport.h"
#include "service/voucher.h"

namespace zq::agent {

inline constexpr std::string_view kObsPath = "/v1/session/obs";
inline constexpr size_t kObsTokenLen = service::kTokenInputLen + 256;  // 354
inline constexpr size_t kMaxCcLabels = 8;
// "obs_blinded" rides only while fewer blinded messages than this are on the request.
inline constexpr size_t kMaxBlindedOnIssue = 8;
// A token is asked for only this long after the day's start and before its end.
inline constexpr int64_t kObsDayMarginSecs = 60;
inline constexpr int64_t kObsPostTimeoutMs = 8'000;

// An observation token asked for on an issue request, until its answer.
struct PendingObsToken {
  int64_t day = 0;
  bool test_cohort = false;
  service::TokenKeyId key_id{};
  std::vector<uint8_t> key;  // the day key's DER SubjectPublicKeyInfo
  Secret<32> nonce;
  service::BlindedToken blinded;
};

// The day's token, ready to authorise one observation: "PrivateToken token=..." of the token.
struct HeldObsToken {
  int64_t day = 0;
  SecretText header;
};

// One observation waiting to be posted.
struct QueuedObs {
  SecretText session;        // the "Quor-Session" value
  SecretText authorization;  // the "Authorization" value
  std::string body;          // JSON
};

struct ObsState {
  bool active = false;
  uint64_t byte_baseline = 0;
  std::optional<engine::EvidenceStore> evidence;
  std::optional<PendingObsToken> pending;
  std::optional<HeldObsToken> held;
  // Country labels: id = hex of salted_sha256(ticket) over the network label, text = the label's
  // compact JSON, last_day = the UTC day it was stored.
  std::vector<service::NonceRecord> labels;
  std::deque<QueuedObs> queue;
};

struct ObsShared {
  std::mutex mu;
  ObsState state;
};

// The process's one record, created empty on first use.
ObsShared& obs_shared();

// SHA-256 fed with a ticket's nonce first; the caller appends the label text and finishes it.
class SaltedHash {
 public:
  explicit SaltedHash(const service::TicketNonce& nonce);
  void update(std::string_view text);
  std::array<uint8_t, 32> finish() const;

 private:
  SecretBytes fed_;
};
SaltedHash salted_sha256(const service::Voucher& voucher);

// The router's network label: "wired".
std::string_view network_label();
// A label text as the grammar allows it ("wifi", "cell", "eth", "wired" or "other", optionally
// followed by ':' or '.' and 1 to 16 of [0-9a-z]); anything else is "other".
std::string net_label_text(std::string_view text);

// Whether observations are collected now.
bool obs_active();

// The UTC day's observation key name: "obs-d<day>", or "obs-test-d<day>" for the test cohort.
std::string obs_key_name(int64_t day, bool test_cohort);
// The test cohort is on only when ZQ_OBS_COHORT is exactly "1".
bool obs_test_cohort();

// The issue request body with "obs_blinded" (when a token is due today and the body carries
// fewer than 8 blinded messages) and "cc_label": true (when the catalog lists label keys).
std::string prepare_obs_token(std::string_view body, const service::Catalog& catalog, int64_t now,
                              const service::RandomFill& fill = service::system_random_fill());

// Reads "obs_key", "obs_sig" and "cc_labels" of the issue answer: a verified token becomes the
// day's held token; an accepted label is stored for `net_label` under the voucher's salted hash.
void refresh_obs_tickets(std::string_view answer, const service::Voucher& voucher,
                         std::string_view net_label, int64_t now);

// Stores a country label (its compact JSON) for the network under the voucher's salted hash:
// a record of the same id is replaced, records of earlier days are dropped.
void store_cc_label(ObsState& state, const service::Voucher& voucher, std::string_view net_label,
                    const service::Label& label, int64_t now);
// The label stored for the network under this voucher (its compact JSON), when one serves today.
std::optional<std::string> find_cc_label(const service::Voucher& voucher,
                                         std::string_view net_label, int64_t now);

// The held token's "Authorization" value for today; none when no token is held for today.
std::optional<SecretText> obs_authorization(int64_t now);

// POST /v1/session/obs to the session host with the observation's headers, deadline now + 8 s;
// the answer is dropped.
void post_session_obs(service::ServiceTransport& transport, const QueuedObs& obs, int64_t now_ms);

// The outgoing queue.
void queue_session_obs(QueuedObs obs);
std::deque<QueuedObs> take_session_obs();
// Takes the queue and posts each entry; the main loop calls it once per turn.
void drain_session_obs(service::ServiceTransport& transport, int64_t now_ms);

}  // namespace zq::agent
