// The protocol state of one peer: the handshake, eight session slots, the packets waiting for a
// session, the capability, trailer and header-mask state, and the counters.
//
// I/O contract. A Tunnel performs no I/O and reads no clock: every operation takes the current
// boot-clock time from its caller, random bytes come from the RandomFill given at creation
// (ephemeral keys included, so a test replays a handshake exactly), and every output is written
// into a buffer the caller passes. Every operation answers with a TunnelResult:
//   - SendToNetwork: send result.data to the peer (it lies in the caller's buffer).
//   - DeliverIpv4 / DeliverIpv6 / ChainForward: hand result.data on; it lies inside the received
//     message, which was opened in place.
//   - Done: nothing to do.
//   - Error: drop the received message (every error of a received message leaves the sessions
//     as they were), except:
//       DestinationBufferTooSmall: the caller's buffer is below the size given at the operation;
//         nothing was consumed, so the same input may be handed over again with a larger one.
//       PqUnsupported: a "require" tunnel was answered without the post-quantum exchange; no
//         session was made and the exchange has ended for this tunnel.
//       WrongKey from send_handshake_initiation: the configured peer key is of low order; no
//         handshake can complete with it (a configuration error to report).
//       ConnectionExpired (timers): drop the peer's connected socket.
// After a handshake completes (a response handled, or a keepalive or data opened on a new
// session), the caller drains the queue: call send_queued_packet until it answers anything
// other than SendToNetwork.
//
// Threading: all operations run under the owning peer's lock. Only the recent-mask-key store
// (shared_ptr) and a Session's window and counter are touched from other threads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/secret.h"
#include "crypto/crypto.h"
#include "tunnel/cookie.h"
#include "tunnel/handshake.h"
#include "tunnel/header_mask.h"
#include "tunnel/inner_frame.h"
#include "tunnel/ledger.h"
#include "tunnel/log_sink.h"
#include "tunnel/packet_queue.h"
#include "tunnel/padding.h"
#include "tunnel/port_set.h"
#include "tunnel/pq_exchange.h"
#include "tunnel/pq_mode.h"
#include "tunnel/rate_limiter.h"
#include "tunnel/session.h"
#include "tunnel/timer_rules.h"
#include "tunnel/trailer.h"
#include "tunnel/tunnel_error.h"
#include "tunnel/tunnel_result.h"
#include "tunnel/tunnel_stats.h"
#include "tunnel/tunnel_timers.h"

namespace zq::tunnel {

struct TunnelConfig {
  Secret<32> static_private;
  Key peer_public{};
  std::optional<Secret<32>> preshared_key;
  // The peer index shifted left by 8; the low byte counts handshake messages.
  uint32_t local_index = 0;
  uint16_t persistent_keepalive = 0;
  PaddingRange padding;
  ObfuscationMode obfuscation = ObfuscationMode::Off;
  bool trailer_v2 = false;
  bool header_mask = false;
  // The identity's shared limiter; null gives the tunnel one of its own (limit 10).
  std::shared_ptr<RateLimiter> rate_limiter;
  // The creation instant on the boot clock and the wall clock (the timestamp base).
  BootTime now{};
  WallTime wall_now{};  // Where the tunnel's log lines go; null for none.
  std::shared_ptr<LogSink> log = process_log_sink();
};

// A data message prepared for sealing by a crypto job: everything the job needs. The key is the
// session's, valid as long as the session: a job that runs after the tunnel's lock is let go
// holds a reference of its own (shared_from_this).
struct SealJob {
  PreparedMessage message;
  KeyState* key = nullptr;
};

// Counters of one tunnel (the statistics snapshot reads them).
struct TunnelCounters {
  uint64_t tx_bytes = 0, rx_bytes = 0;
  uint64_t tx_packets = 0, rx_packets = 0;
  uint64_t tx_payload_bytes = 0, rx_payload_bytes = 0;
  uint64_t tx_keepalives = 0, rx_keepalives = 0;
  uint64_t rx_data_packets = 0, rx_data_wire_bytes = 0;
  uint64_t rx_data_on_control = 0;
  uint64_t tx_ledgers = 0, rx_ledgers = 0;
  // Probes sent; probe replies received.
  uint64_t tx_probes = 0, rx_probes = 0;
  uint64_t challenges_sent = 0, challenges_received = 0;
  uint64_t pq_frames_sent = 0, pq_frames_received = 0;
  uint64_t replay_invalid_counter = 0, replay_duplicate_counter = 0;
  uint32_t initiations_received = 0;
  uint32_t initiations_sent = 0;
};

// The last 64 data-message payload sizes of both directions (message length - 32, capped at
// 65535); path challenges are sized from it.
struct SizeRing {
  std::array<uint16_t, 64> sizes{};
  uint8_t next = 0;
  uint8_t count = 0;
  void push(size_t message_len) {
    const size_t payload = message_len >= 32 ? message_len - 32 : 0;
    sizes[next] = static_cast<uint16_t>(payload > 0xFFFF ? 0xFFFF : payload);
    next = static_cast<uint8_t>((next + 1) % sizes.size());
    if (count < sizes.size()) ++count;
  }
};

class Tunnel {
 public:
  static constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
  static constexpr uint64_t kMessageCeiling = UINT64_MAX - 8193;  // 2^64 - 8194
  static constexpr size_t kSlots = 8;

  Tunnel(const TunnelConfig& config, RandomFill random);
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // ---- Settings applied after creation ----
  void set_pq_mode(PqMode mode);
  void set_advertised_ports(std::optional<PortSet> ports);
  // The interface's padding and obfuscation changed: later handshake messages follow them, the
  // inner-frames capability is recomputed, and every live session pads with the new range.
  void set_padding_and_obfuscation(const PaddingRange& padding, ObfuscationMode mode);
  const PaddingRange& padding() const { return padding_; }
  ObfuscationMode obfuscation() const { return obfuscation_; }
  // Bits 2 and 3 of the own capability word (rotation ready, not on the home port).
  void set_rotation_bits(uint32_t bits);
  void set_queue_max_age(std::optional<Nanos> age) { queue_.set_max_age(age); }
  // A session whose sending counter reached this is not used for sending (its packets wait for
  // a new session). Lowered only by tests.
  void set_message_ceiling(uint64_t ceiling) { message_ceiling_ = ceiling; }
  uint64_t message_ceiling() const { return message_ceiling_; }
  // Replaces the own static key pair (the interface's private key changed). `own_public` must
  // be the public key of `own_private`: a mismatch is a broken caller and ends the process.
  // Every session and both handshake states are dropped; the mac1, control and mask keys stay.
  // A null limiter keeps the identity's one, or renews the tunnel's own for the new key.
  void set_static_key(const Secret<32>& own_private, const Key& own_public,
                      std::shared_ptr<RateLimiter> limiter);

  // ---- Handshake ----
  struct InitiationOptions {
    // Sends even while one is in flight or a retry deadline holds.
    bool force = false;
    // A probe on a new path: always with the trailer when the style is in doubt.
    bool kick = false;
  };
  // Builds an initiation into `out` (at least 148 bytes, more for trailer, ports and padding).
  TunnelResult send_handshake_initiation(std::span<uint8_t> out, BootTime now,
                                         InitiationOptions options);
  // A received initiation, response or cookie reply (header already unmasked; mac1 and the load
  // rule already checked by the receive path). `masked`: it arrived with a masked header.
  // `out`: at least 92 bytes for an initiation (the response), 36 for a response (the
  // keepalive).
  TunnelResult handle_handshake_packet(std::span<const uint8_t> message, std::span<uint8_t> out,
                                       bool masked, BootTime now);
  // Any received message (header already unmasked): types 1-3 go to the handshake, type 4 is
  // opened in place in `message`.
  TunnelResult receive(std::span<uint8_t> message, std::span<uint8_t> out, bool masked,
                       BootTime now);

  // ---- Data ----
  // Seals one IP packet (empty: a keepalive) into `out`: packet + 32 bytes, + 4 on a session
  // with inner frames. The packet may already lie at out[16..] (out[20..] when framed). With a
  // job, the message is prepared and the job filled; the bytes are final once the job ran
  // seal_job. Without a usable session the packet is queued and an initiation may be returned.
  TunnelResult encapsulate(std::span<const uint8_t> packet, std::span<uint8_t> out, BootTime now,
                           SealJob* job = nullptr);
  static size_t seal_job(const SealJob& job, std::span<uint8_t> out);
  void queue_packet(std::span<const uint8_t> packet, BootTime now);
  // One step of draining the queue.
  TunnelResult send_queued_packet(std::span<uint8_t> out, BootTime now);
  // Opens a type-4 message in place and handles its payload. `out` receives a reply when one is
  // due (a queued packet released by the peer's first keepalive, a post-quantum frame); it may be
  // a buffer other than `message`, whose plaintext a Deliver or ChainForward result points into.
  // The answer to a path challenge is written over the challenge in `message`, so that it is
  // exactly as large. A plaintext that is no inner frame fails with InvalidPacket before the
  // message counts as received; a malformed packet inside a valid frame fails after it.
  TunnelResult decapsulate(std::span<uint8_t> message, std::span<uint8_t> out, BootTime now);
  // decapsulate in two halves, for a data message opened by a crypto job outside the peer's
  // lock. precheck_data_message checks the message (at least its 16-byte header) against the
  // session slot: NoCurrentSession, WrongIndex, InvalidCounter or DuplicateCounter (the window
  // is not changed; nothing is logged or counted, finish_data_message does that); on success
  // the key and counter to open with. The job then opens message[16..] with
  // Session::open_body. finish_data_message takes the outcome (the plaintext length, the
  // plaintext lying at message[16..]; or the pre-check's or the opening's error), marks the
  // counter (checked again: a repeat opened by another worker meanwhile is refused) and goes
  // on exactly as decapsulate: logs, replay counters, then the payload is handled.
  struct DataPrecheck {
    KeyState* key = nullptr;  // as SealJob::key
    uint64_t counter = 0;
    uint32_t receiver = 0;
  };
  tl::expected<DataPrecheck, TunnelError> precheck_data_message(
      std::span<const uint8_t> message) const;
  TunnelResult finish_data_message(std::span<uint8_t> message,
                                   tl::expected<size_t, TunnelError> opened, std::span<uint8_t> out,
                                   BootTime now);
  void set_current_session(uint32_t index);
  // The session in slot (index & 7), or null.
  std::shared_ptr<Session> session_for_index(uint32_t index) const;
  std::shared_ptr<Session> current_session() const;

  // ---- Inner frames ----
  // A path challenge (answer_flag other than 5) or the answer to one (answer_flag 5) with
  // `token` and `flags`, padded to `frame_size` bytes of plaintext (clamped to 12 .. out - 32).
  // Needs a usable current session with inner frames and 44 bytes of `out`; Done otherwise.
  TunnelResult send_challenge_frame(uint8_t answer_flag, uint32_t token, uint8_t flags,
                                    size_t frame_size, std::span<uint8_t> out, BootTime now);
  // A ledger frame (a 76-byte message) on the current session; Done without a usable one or
  // with fewer than 76 bytes of `out`.
  TunnelResult send_ledger_frame(const Ledger& ledger, std::span<uint8_t> out, BootTime now);
  // Seals a probe packet (the 45-byte self probe) like data into `out` (512 bytes) and records
  // it as the outstanding probe whose reply is counted instead of delivered. Done when the
  // session is missing, at its ceiling or holding data back.
  TunnelResult send_probe_frame(std::span<const uint8_t> packet, std::span<uint8_t> out,
                                BootTime now);
  // A post-quantum frame (12-byte header and fragment, padded to `padded_size` plaintext bytes)
  // on the session at `receiver`, which must hold that index, carry inner frames and have
  // pq_marker 1; `out` needs the fragment + 48 bytes. The message length, or none when nothing
  // was sent.
  std::optional<size_t> send_pq_frame(uint32_t receiver, std::span<const uint8_t> header,
                                      std::span<const uint8_t> fragment, size_t padded_size,
                                      std::span<uint8_t> out, BootTime now);
  // Whether received path challenges are answered (the device's rotation-ready flag for session
  // peers; off for mesh peers).
  void set_answer_challenges(bool on) { answer_challenges_ = on; }
  bool answers_challenges() const { return answer_challenges_; }
  const LedgerBook& ledgers() const { return ledgers_; }
  // The outstanding self probe whose reply the tunnel takes for itself.
  struct ProbeRecord {
    std::array<uint8_t, 4> address{};  // the probe's destination
    uint16_t port = 0;                 // its destination port
    uint16_t source_port = 0;
    uint16_t ip_id = 0;
    std::optional<uint16_t> dns_id;
    BootTime sent_at{};
  };
  // A reply later than this is no longer taken as the probe's.
  static constexpr Nanos kProbeReplyTimeout = std::chrono::seconds(10);
  const std::optional<ProbeRecord>& probe_target() const { return probe_; }

  // ---- Timers ----
  // The periodic step (about every 250 ms): expires sessions, cookies and the connection,
  // retries and refreshes handshakes, sends keepalives and steps the post-quantum exchange.
  // Results: Done; Error ConnectionExpired (drop the peer's connected socket; the tunnel keeps
  // answering it until an initiation is sent); SendToNetwork with an initiation, a keepalive or
  // a post-quantum frame; or the error of the initiation or keepalive it tried to send.
  // `own_mapping_active`: the device keeps a NAT mapping of its own toward this peer alive.
  TunnelResult update_timers(std::span<uint8_t> out, BootTime now, bool own_mapping_active = false);
  // When update_timers next has something to do: the earliest instant at which a step could
  // send, expire, retry or change a timer; `now` when the step at hand would act; none when no
  // step acts until a message comes in or goes out. A caller that steps on a fixed rhythm may
  // skip every step before it with nothing lost; a step past it may still find nothing to do.
  // A tunnel without a handshake answers ConnectionExpired on every step: that repeated answer
  // changes nothing and makes no deadline. Messages received or sent in between move it, so
  // ask again after each. `own_mapping_active` as for update_timers.
  std::optional<BootTime> next_deadline(BootTime now, bool own_mapping_active = false) const;
  // Time since the current session was established; none without one.
  std::optional<Nanos> time_since_handshake(BootTime now) const;
  // Time since `slot`; none while `count` is 0 or when the slot lies ahead.
  std::optional<Nanos> elapsed_since_timer(TimerSlot slot, uint64_t count, BootTime now) const;
  // Both handshake states become expired (their keys wiped); the attempt start is cleared.
  void clear_handshake_state();
  // Empties every session slot and resets the timer slots to now.
  void clear_sessions(BootTime now);

  // ---- Statistics ----
  // One consistent snapshot of the counters, ages and ledgers at `now`.
  TunnelStats tunnel_stats(BootTime now) const;

  // ---- State for the device, the timers and tests ----
  const Key& own_public() const { return keys_.own_public; }
  const Key& peer_public() const { return keys_.peer_public; }
  uint32_t local_index() const { return local_index_; }
  const std::string& log_name() const { return log_name_; }
  const HandshakeState& handshake_state() const { return current_; }
  const HandshakeState& previous_handshake_state() const { return previous_; }
  const TunnelTimers& timers() const { return timers_; }
  // The network under the peer changed: a retry held back after silent expiries is due at once,
  // and later unforced initiations are no longer held back.
  void forget_retry() {
    timers_.retry_deadline.reset();
    timers_.dormancy_expiries = 0;
  }
  // The round trip of the handshake that completed last, once: a second call finds none.
  std::optional<uint32_t> take_handshake_rtt_sample() {
    return std::exchange(timers_.handshake_rtt_sample_ms, std::nullopt);
  }
  const TunnelCounters& counters() const { return counters_; }
  const PacketQueue& queue() const { return queue_; }
  const SizeRing& size_ring() const { return size_ring_; }
  PqExchange& pq() { return pq_; }
  const PqExchange& pq() const { return pq_; }
  PqMode pq_mode() const { return pq_.mode(); }
  uint32_t own_capabilities() const { return own_caps_; }
  uint32_t peer_capabilities() const { return peer_caps_; }
  const std::optional<PortSet>& peer_ports() const { return peer_ports_; }
  PeerTrailers peer_trailers() const { return peer_trailers_; }
  bool header_mask_on() const { return mask_.on; }
  const std::shared_ptr<RecentMaskKeys>& recent_mask_keys() const { return recent_masks_; }
  const std::shared_ptr<RateLimiter>& rate_limiter() const { return limiter_; }
  const CookieJar& cookies() const { return cookies_; }
  uint8_t last_type_sent() const { return last_type_sent_; }
  // The source of the first IPv4 packet this tunnel sealed.
  const std::optional<std::array<uint8_t, 4>>& own_ipv4() const { return own_ipv4_; }
  std::optional<BootTime> last_initiation_received() const { return last_initiation_received_; }
  uint32_t current_index() const { return static_cast<uint32_t>(current_session_); }
  // Tunnel clock: time since creation.
  Nanos tunnel_clock(BootTime now) const { return now - created_; }
  // Whether `s` holds back data (post-quantum gate). Keepalives pass it.
  bool holds_data_back(const Session& s) const;

 private:
  TunnelResult handle_initiation(std::span<const uint8_t> msg, std::span<uint8_t> out, bool masked,
                                 HandshakeStyle style, BootTime now);
  TunnelResult handle_response(std::span<const uint8_t> msg, std::span<uint8_t> out, bool masked,
                               HandshakeStyle style, BootTime now);
  TunnelResult handle_cookie_reply(std::span<const uint8_t> msg, HandshakeStyle style,
                                   BootTime now);
  // What decapsulate and finish_data_message share once the opening has an outcome.
  TunnelResult finish_opened(uint32_t receiver, const Session* session, std::span<uint8_t> message,
                             tl::expected<size_t, TunnelError> opened, std::span<uint8_t> out,
                             BootTime now);
  TunnelResult handle_decrypted(uint32_t receiver, size_t message_len, const InnerFrame& frame,
                                std::span<uint8_t> message, std::span<uint8_t> plaintext,
                                std::span<uint8_t> out, BootTime now);
  TunnelResult handle_path_frame(const InnerFrame& frame, std::span<uint8_t> message,
                                 std::span<const uint8_t> body, BootTime now);
  void handle_ledger(uint32_t receiver, std::span<const uint8_t> body, BootTime now);
  TunnelResult deliver_packet(std::span<uint8_t> body);
  bool take_probe_reply(std::span<const uint8_t> packet, BootTime now);
  bool take_answer_token(BootTime now);
  // tx_packets without keepalives, ledgers, probes, challenges and post-quantum frames.
  uint64_t data_packets_sent() const;
  uint64_t data_packets_received() const;
  // Frame writers: begin_frame takes the session's next counter and writes the message header
  // into `out` (at least 36 bytes); the caller then writes the plaintext at out[16..] and
  // finish_frame seals it and does the bookkeeping every frame writer shares.
  std::optional<PreparedMessage> begin_frame(Session& session, std::span<uint8_t> out);
  size_t finish_frame(Session& session, PreparedMessage m, size_t plaintext_len,
                      std::span<uint8_t> out);
  bool usable(const Session* s) const { return s && s->sending_counter() < message_ceiling_; }
  void log_connection_expired(bool dormant, Nanos since_attempt);
  // The timers' post-quantum step: a frame or initiation it sends, or Done.
  TunnelResult pq_step(std::span<uint8_t> out, BootTime now);
  // The post-quantum part of next_deadline.
  std::optional<BootTime> pq_deadline(BootTime now) const;
  // The steps of update_timers.
  bool crossed_initiation(BootTime now) const;
  TimerView timer_view(BootTime now, bool own_mapping_active) const;
  void expire_old_sessions();
  TunnelResult expire_silent_connection(BootTime now);
  TunnelResult expire_attempt(BootTime now, bool peer_silent);
  void note_fired_rules(const TimerDecision& d);
  void apply_trailer(const std::optional<TrailerInfo>& info, bool from_initiation);
  void install_session(std::shared_ptr<Session> session, BootTime now);
  void clear_all_sessions();
  uint32_t next_local_index();
  SecretKey new_ephemeral();
  noise::Timestamp timestamp(BootTime now) const;
  WallTime wall_at(BootTime now) const;
  void refresh_now(BootTime now) { timers_.slots[kTimerNow] = tunnel_clock(now); }
  void move_to_previous();
  TailParams tail_params(size_t base, HandshakeStyle style, uint32_t extras, bool initiation) const;

  RandomFill random_;
  std::string log_name_;
  std::shared_ptr<LogSink> log_;
  StaticKeys keys_;
  Key mac1_key_{};
  Key send_mask_key_{};
  Secret<32> base_key_;
  Secret<32> control_key_;
  BootTime created_{};
  WallTime created_wall_{};
  std::shared_ptr<RateLimiter> limiter_;
  bool own_limiter_ = false;
  CookieJar cookies_;

  HandshakeState current_;
  HandshakeState previous_;
  std::optional<noise::Timestamp> newest_timestamp_;
  uint32_t local_index_ = 0;
  std::optional<BootTime> last_initiation_received_;

  std::array<std::shared_ptr<Session>, kSlots> sessions_{};
  uint64_t current_session_ = 0;
  uint64_t message_ceiling_ = kMessageCeiling;
  PacketQueue queue_;
  SizeRing size_ring_;
  uint16_t persistent_keepalive_ = 0;
  PaddingRange padding_;

  TunnelTimers timers_;
  TunnelCounters counters_;
  uint64_t rekey_threshold_ = kRekeyAfterMessages;

  // Inner frames.
  bool answer_challenges_ = false;
  struct AnswerBucket {
    bool valid = false;
    BootTime last{};
    Nanos credit{};  // 125 ms of credit per token
  } answer_bucket_;
  std::optional<ProbeRecord> probe_;
  LedgerBook ledgers_;
  PqExchange pq_;

  // Trailer, capabilities and header mask.
  ObfuscationMode obfuscation_ = ObfuscationMode::Off;
  uint32_t own_caps_ = 0;
  uint32_t peer_caps_ = 0;
  std::optional<PortSet> own_ports_;
  std::optional<PortSet> peer_ports_;
  bool use_masked_trailer_ = false;
  bool answered_initiation_masked_ = false;
  PeerTrailers peer_trailers_ = PeerTrailers::Unknown;
  std::optional<HandshakeStyle> previous_style_;
  SentInitiations sent_initiations_;
  HeaderMaskSwitch mask_;
  std::shared_ptr<RecentMaskKeys> recent_masks_;
  uint8_t last_type_sent_ = 0;
  std::optional<std::array<uint8_t, 4>> own_ipv4_;

  // ---- Post-quantum ----
 public:
  // One step of the post-quantum exchange: sends at most one message (a frame of the exchange
  // or the handshake initiation that takes up an agreed key) into `out`. Called by the send
  // path before queued packets go out, after a received post-quantum frame, and by the timer.
  TunnelResult pq_tick(std::span<uint8_t> out, BootTime now);
  // A post-quantum frame (inner frame kind 7) received and authenticated on the session at
  // `receiver`; `body` is the frame body (at least the 12-byte header), `message_len` the
  // length of the data message that carried it. A reply is written into `out`, which may be
  // the buffer holding `body`. The caller counts the message as received.
  TunnelResult handle_pq_frame(uint32_t receiver, size_t message_len, std::span<const uint8_t> body,
                               std::span<uint8_t> out, BootTime now);

 private:
  // The steps of the exchange that need the tunnel's sessions and writers (tunnel_pq.cpp).
  struct PqSteps;
  friend struct PqSteps;
  // Key material and test setters, reachable only through the internal header that tests and
  // benchmarks link.
  friend struct TunnelInternals;
};

}  // namespace zq::tunnel
