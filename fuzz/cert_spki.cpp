// zq-fuzz: wire
// The pin verifier's DER path on outside certificates: the key info it finds is one minimal DER
// SEQUENCE whose contents lie inside the input, and the verifier's verdict matches it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "crypto/crypto.h"
#include "wire/cert_verifier.h"
#include "wire/der.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  const auto spki = zq::wire::certificate_spki(in);
  zq::wire::ServerCertificate cert;
  cert.end_entity = in;
  const zq::wire::PinVerifier zero(zq::wire::Pin32{});
  const auto verdict = zero.verify_server_cert(cert);
  if (!spki) {
    if (verdict || verdict.error() != zq::wire::CertError::BadEncoding) std::abort();
    return 0;
  }
  const auto& s = *spki;
  if (s.size() < 2 || s[0] != 0x30) std::abort();
  size_t header = 2, len = s[1];
  if (s[1] & 0x80) {
    const size_t n = s[1] & 0x7f;
    if (n == 0 || n > 4 || s[2] == 0) std::abort();  // minimal: no leading zero byte
    header = 2 + n;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | s[2 + i];
    if (len < 0x80) std::abort();  // minimal: short form below 128
  }
  if (header + len != s.size()) std::abort();
  if (std::search(in.begin(), in.end(), s.begin() + long(header), s.end()) == in.end()) {
    std::abort();
  }
  const zq::wire::PinVerifier right(zq::crypto::sha256(s));
  if (!right.verify_server_cert(cert)) std::abort();
  return 0;
}
