// Server certificate verifiers. A verifier sees the server's certificates and decides whether the
// TLS session may go on; the handshake signatures (TLS 1.2 ServerKeyExchange, TLS 1.3
// CertificateVerify) are checked by the TLS library against the end-entity key under every
// verifier. Verifiers are immutable after construction, shared between threads by reference
// count, and hold no lock while verifying.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace zq::wire {

// Why a certificate was refused; to_string gives the text callers report.
enum class CertError {
  BadEncoding,                     // "bad encoding": the certificate does not parse
  ApplicationVerificationFailure,  // "application verification failure": e.g. another pin
  UntrustedIssuer,                 // "untrusted issuer": no path to an anchor
  NameMismatch,                    // "name mismatch": not valid for the server name
  Expired,                         // "expired": outside its validity period
};
std::string_view to_string(CertError e);

struct ServerCertificate {
  std::span<const uint8_t> end_entity;  // DER
  std::vector<std::span<const uint8_t>> intermediates;
  // The name the certificate must be valid for: the dialled DNS name or IP literal, or the ECH
  // configuration's public name when the server refused ECH. Empty when there is none.
  std::string_view server_name;
  std::span<const uint8_t> ocsp_response;  // stapled, possibly empty
  int64_t now_unix_micros = 0;
};

class CertVerifier {
 public:
  virtual ~CertVerifier() = default;
  virtual tl::expected<void, CertError> verify_server_cert(const ServerCertificate& cert) const = 0;
  virtual std::string debug_string() const = 0;
};

using Pin32 = std::array<uint8_t, 32>;

// Accepts exactly the servers whose end-entity SubjectPublicKeyInfo (as a minimal DER SEQUENCE)
// has this SHA-256. No chain, name, validity or revocation check.
class PinVerifier final : public CertVerifier {
 public:
  explicit PinVerifier(const Pin32& pin) : pin_(pin) {}
  tl::expected<void, CertError> verify_server_cert(const ServerCertificate& cert) const override;
  // "PinVerifier { provider: ..., pin: ... }"
  std::string debug_string() const override;
  const Pin32& pin() const { return pin_; }

 private:
  Pin32 pin_;
};

// The trust of last resort: refuses every certificate as of an untrusted issuer.
class NoAnchors final : public CertVerifier {
 public:
  tl::expected<void, CertError> verify_server_cert(const ServerCertificate& cert) const override;
  std::string debug_string() const override { return "NoAnchors"; }
};

// Web PKI: a path from the end entity to one of these anchors only (never a database or the
// library's built-in set), then the server name (DNS names as names, IP literals against the
// IP-address SANs).
class WebPkiVerifier final : public CertVerifier {
 public:
  // Nothing when the set is empty or an anchor does not parse.
  static std::shared_ptr<const WebPkiVerifier> build(std::span<const std::vector<uint8_t>> anchors);
  ~WebPkiVerifier() override;
  WebPkiVerifier(const WebPkiVerifier&) = delete;
  WebPkiVerifier& operator=(const WebPkiVerifier&) = delete;

  tl::expected<void, CertError> verify_server_cert(const ServerCertificate& cert) const override;
  std::string debug_string() const override;
  size_t anchor_count() const { return anchors_.size(); }

 private:
  WebPkiVerifier() = default;
  std::vector<void*> anchors_;  // CERTCertificate*, owned
};

}  // namespace zq::wire
