// The TLS client session without I/O: the one TLS type the wire connection, the engine's
// connections and the DNS-over-HTTPS lanes see. It runs on NSS behind an I/O layer over two
// memory buffers, so sessions nest (TLS inside TLS) with no special code.
//
// I/O contract. The caller owns the transport:
//   - bytes received from the transport go in through feed(); the end of the transport through
//     feed_eof();
//   - after create() and after every call, take_output() hands back the ciphertext to write (the
//     ClientHello is there right after create());
//   - write() takes plaintext (all of it, buffered inside the session until the handshake is
//     done), read() gives plaintext, would-block, or the end of the stream.
// The handshake advances inside feed() (and write()/read()); it is done when handshake_done().
// Errors: a session fails once. The failure is kept (failure()), every later call reports it
// and takes no more input, and take_output() may still hold an alert to send. NSS errors never
// escape as exceptions. A session is used from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "wire/cert_verifier.h"
#include "wire/tls_config.h"

namespace zq::wire {

enum class TlsFailureKind {
  AlertReceived,        // the server sent a fatal alert
  CertificateRejected,  // the verifier refused the server (cert_error says why)
  HandshakeFailed,      // anything else in the handshake or the record layer
  Io,                   // the transport ended or failed under the session
};
std::string_view to_string(TlsFailureKind k);  // "alert received", "certificate rejected", ...

struct TlsFailure {
  TlsFailureKind kind = TlsFailureKind::HandshakeFailed;
  std::optional<CertError> cert_error;  // with CertificateRejected
  int32_t code = 0;                     // NSS (NSPR) error code
  std::string name;                     // its symbolic name, e.g. "SEC_ERROR_UNKNOWN_ISSUER"
  // "certificate rejected: untrusted issuer (SEC_ERROR_UNTRUSTED_ISSUER)": the stored TLS error
  // that callers put in their reports.
  std::string to_string() const;
};

enum class EchOutcome {
  NotOffered,
  Accepted,
  RejectedWithRetry,     // retry configurations available (ech_retry_configs)
  RejectedWithoutRetry,  // the server does not do ECH (or gave nothing usable)
};

struct TlsRead {
  enum class Kind { Data, WouldBlock, End } kind = Kind::WouldBlock;
  size_t size = 0;  // bytes written into the caller's buffer, with Data
};

class TlsSession {
 public:
  // server_name: a DNS name or an IP literal, or nothing (no SNI; web PKI then fails on the
  // name). With an ECH mode the outer hello carries the configuration's public name. Fails only
  // when NSS cannot set the session up (or the configuration asks for ECH that this library
  // cannot do).
  static tl::expected<std::unique_ptr<TlsSession>, TlsFailure> create(
      SharedTlsClientConfig config, std::optional<std::string> server_name);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Received ciphertext; advances the handshake. After a failure it is dropped.
  tl::expected<void, TlsFailure> feed(std::span<const uint8_t> ciphertext);
  // The transport has ended: reads then see the end (or an Io failure mid-handshake).
  void feed_eof();
  // Ciphertext waiting to be written to the transport (moved out; empty when none).
  std::vector<uint8_t> take_output();
  bool has_output() const;

  // Plaintext to send. All of it is taken (held until the handshake is done).
  tl::expected<void, TlsFailure> write(std::span<const uint8_t> plaintext);
  tl::expected<TlsRead, TlsFailure> read(std::span<uint8_t> out);
  // Sends close_notify (into take_output()).
  void close();

  bool handshake_done() const { return handshake_done_; }
  // Application data may flow: the handshake is done and nothing failed.
  bool may_carry_application_data() const { return handshake_done_ && !failure_; }
  // The negotiated version (kTls12, kTls13) and ALPN protocol, once the handshake is done.
  std::optional<uint16_t> version() const;
  std::optional<std::string> alpn() const;
  const std::optional<TlsFailure>& failure() const { return failure_; }
  EchOutcome ech_outcome() const { return ech_outcome_; }
  // With RejectedWithRetry: the server's ECHConfigList, handed out only after the outer
  // certificate passed verification for the public name.
  const std::vector<uint8_t>& ech_retry_configs() const { return ech_retry_; }

  // The NSS side, opaque here.
  struct Impl;

 private:
  explicit TlsSession(std::unique_ptr<Impl> impl);
  void advance();
  void fail_from_nss(int32_t code);
  bool undecodable_certificate(int32_t code) const;

  std::unique_ptr<Impl> impl_;
  bool handshake_done_ = false;
  std::optional<TlsFailure> failure_;
  EchOutcome ech_outcome_ = EchOutcome::NotOffered;
  std::vector<uint8_t> ech_retry_;
};

}  // namespace zq::wire
