// The little DER the pin verifier needs: find a certificate's SubjectPublicKeyInfo.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zq::wire {

// The SubjectPublicKeyInfo of an X.509 certificate, re-encoded as a complete DER SEQUENCE with
// the minimal length form. Nothing when the input is not one certificate SEQUENCE (tbs,
// signature algorithm, signature and nothing after) whose TBSCertificate holds, in order, an
// optional [0] version, serial, signature, issuer, validity, subject and the key info.
std::optional<std::vector<uint8_t>> certificate_spki(std::span<const uint8_t> der);

}  // namespace zq::wire
