/*
 * Implements the three server certificate verifiers over NSS and the DER reader. PinVerifier
 * hashes the end entity's re-encoded SubjectPublicKeyInfo with SHA-256 and compares the digest
 * with its pin, and NoAnchors refuses everything. WebPkiVerifier takes its anchors as NSS
 * temporary certificates in build and releases them in its destructor. For each check it loads the
 * end entity and intermediates into NSS's in-memory store, runs PKIX path validation limited to
 * those anchors at the caller's time, and then checks the server name. classify folds NSS error
 * codes into CertError.
 */
#include "wire/cert_verifier.h"

#include <cert.h>
#include <certdb.h>
#include <prerror.h>
#include <secerr.h>
#include <sslerr.h>

#include <string>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "wire/der.h"
#include "wire/nss_init.h"

namespace zq::wire {

namespace {

// The provider name that both debug_string methods report.
constexpr std::string_view kProvider = "nss-default";

// anchors_ holds CERTCertificate pointers typed as void*, and this restores the type for NSS
// calls.
CERTCertificate* as_cert(void* p) { return static_cast<CERTCertificate*>(p); }

// A temporary certificate in NSS's in-memory store (NSS returns the one it already holds when
// the DER is the same), or null when it does not parse.
CERTCertificate* temp_cert(std::span<const uint8_t> der) {
  SECItem item{siBuffer, const_cast<unsigned char*>(der.data()), unsigned(der.size())};
  // The nickname is null, the certificate is not made permanent, and copyDER is PR_TRUE, so the
  // certificate keeps its own copy of the bytes rather than pointing into the caller's span.
  return CERT_NewTempCertificate(CERT_GetDefaultCertDB(), &item, nullptr, PR_FALSE, PR_TRUE);
}

// Three time-related codes give Expired, two decoding codes give BadEncoding, and the domain error
// gives NameMismatch.
CertError classify(PRErrorCode code) {
  switch (code) {
    case SEC_ERROR_EXPIRED_CERTIFICATE:
    case SEC_ERROR_EXPIRED_ISSUER_CERTIFICATE:
    case SEC_ERROR_INVALID_TIME:
      return CertError::Expired;
    case SEC_ERROR_BAD_DER:
    case SEC_ERROR_EXTENSION_VALUE_INVALID:
      return CertError::BadEncoding;
    case SSL_ERROR_BAD_CERT_DOMAIN:
      return CertError::NameMismatch;
    default:
      // Unknown or untrusted issuer, a bad signature on the chain, a CA that may not issue:
      // all mean no trusted path.
      return CertError::UntrustedIssuer;
  }
}

}  // namespace

std::string_view to_string(CertError e) {
  switch (e) {
    case CertError::BadEncoding:
      return "bad encoding";
    case CertError::ApplicationVerificationFailure:
      return "application verification failure";
    case CertError::UntrustedIssuer:
      return "untrusted issuer";
    case CertError::NameMismatch:
      return "name mismatch";
    case CertError::Expired:
      return "expired";
  }
  // Reached only for a value outside the enumerators, which gets the same text as UntrustedIssuer.
  return "untrusted issuer";
}

// A certificate whose key info cannot be located gives BadEncoding before any hashing. A
// well-formed certificate with another key gives ApplicationVerificationFailure.
tl::expected<void, CertError> PinVerifier::verify_server_cert(const ServerCertificate& cert) const {
  const auto spki = certificate_spki(cert.end_entity);
  if (!spki) return tl::unexpected(CertError::BadEncoding);
  const auto digest = crypto::sha256(*spki);
  if (!crypto::ct_equal(digest, pin_)) {
    return tl::unexpected(CertError::ApplicationVerificationFailure);
  }
  return {};
}

std::string PinVerifier::debug_string() const {
  return std::string("PinVerifier { provider: ") + std::string(kProvider) +
         ", pin: " + hex_encode(pin_) + " }";
}

tl::expected<void, CertError> NoAnchors::verify_server_cert(const ServerCertificate&) const {
  return tl::unexpected(CertError::UntrustedIssuer);
}

// NSS is started first because temp_cert uses its default certificate database. The first anchor
// that does not parse makes the whole build return null.
std::shared_ptr<const WebPkiVerifier> WebPkiVerifier::build(
    std::span<const std::vector<uint8_t>> anchors) {
  if (anchors.empty()) return nullptr;
  detail::ensure_nss();
  // Built with new because the constructor is private, where make_shared cannot reach it.
  std::shared_ptr<WebPkiVerifier> v(new WebPkiVerifier());
  for (const auto& der : anchors) {
    CERTCertificate* c = temp_cert(der);
    if (c == nullptr) return nullptr;  // the destructor releases those taken so far
    v->anchors_.push_back(c);
  }
  return v;
}

WebPkiVerifier::~WebPkiVerifier() {
  // Each anchor came from temp_cert and is released exactly once here; copying is deleted, so no
  // second object can release them again.
  for (void* c : anchors_) CERT_DestroyCertificate(as_cert(c));
}

std::string WebPkiVerifier::debug_string() const {
  return "WebPkiVerifier { provider: " + std::string(kProvider) +
         ", anchors: " + std::to_string(anchors_.size()) + " }";
}

tl::expected<void, CertError> WebPkiVerifier::verify_server_cert(
    const ServerCertificate& cert) const {
  // NSS must be running before any certificate call; after the first call this costs only a static
  // check.
  detail::ensure_nss();
  CERTCertificate* ee = temp_cert(cert.end_entity);
  if (ee == nullptr) return tl::unexpected(CertError::BadEncoding);
  // The intermediates only need to be findable while the path is built.
  std::vector<CERTCertificate*> held;
  for (auto der : cert.intermediates) {
    // An intermediate that does not parse is skipped rather than failing the check, since a path
    // may still be built without it.
    if (CERTCertificate* c = temp_cert(der)) held.push_back(c);
  }
  CERTCertList* anchors = CERT_NewCertList();
  // Each anchor is duplicated into the list because destroying the list releases the certificates
  // in it, while anchors_ must keep its own references.
  for (void* a : anchors_) CERT_AddCertToListTail(anchors, CERT_DupCertificate(as_cert(a)));

  // The inputs to CERT_PKIXVerifyCert: these anchors, these anchors only, the validation time and
  // the revocation policy. cert_pi_end ends the array.
  CERTValInParam in[5];
  in[0].type = cert_pi_trustAnchors;
  in[0].value.pointer.chain = anchors;
  in[1].type = cert_pi_useOnlyTrustAnchors;
  in[1].value.scalar.b = PR_TRUE;
  in[2].type = cert_pi_date;
  // PRTime counts microseconds since the Unix epoch, so now_unix_micros passes through unchanged.
  in[2].value.scalar.time = PRTime(cert.now_unix_micros);
  // Revocation is not fetched over the network from inside a handshake.
  in[3].type = cert_pi_revocationFlags;
  in[3].value.pointer.revocation =
      const_cast<CERTRevocationFlags*>(CERT_GetClassicOCSPDisabledPolicy());
  in[4].type = cert_pi_end;
  // No outputs are requested, so the array holds only its terminator.
  CERTValOutParam out[1];
  out[0].type = cert_po_end;

  tl::expected<void, CertError> result;
  if (CERT_PKIXVerifyCert(ee, certificateUsageSSLServer, in, out, nullptr) != SECSuccess) {
    // The error is read right after the failure, before any other NSS call can overwrite it.
    result = tl::unexpected(classify(PR_GetError()));
  } else if (cert.server_name.empty() ||
             CERT_VerifyCertName(ee, std::string(cert.server_name).c_str()) != SECSuccess) {
    // An empty server name fails as a mismatch rather than skipping the name check.
    result = tl::unexpected(CertError::NameMismatch);
  }
  // Cleanup runs on every outcome, which is why the result is held in a variable instead of
  // returned early.
  CERT_DestroyCertList(anchors);
  for (CERTCertificate* c : held) CERT_DestroyCertificate(c);
  CERT_DestroyCertificate(ee);
  return result;
}

}  // namespace zq::wire
