// TLS client configurations: how servers are trusted, which versions are offered, Encrypted
// Client Hello, and the choices every configuration shares (ALPN exactly "http/1.1"; no session
// cache, tickets or resumption; no client certificate; no key log; the library's default suites
// and groups). Every configuration, trust and verifier is immutable once built and shared by
// reference count between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "crypto/ech_config.h"
#include "wire/cert_verifier.h"

namespace zq::wire {

// ---- How a caller wants servers verified ----
using DerAnchors = std::vector<std::vector<uint8_t>>;  // DER certificates
struct DefaultRoots {};                                // the built-in web anchors
struct RootStore {
  std::shared_ptr<const DerAnchors> anchors;
};
struct CustomVerifier {
  std::shared_ptr<const CertVerifier> verifier;
};
using TlsTrust = std::variant<DefaultRoots, RootStore, CustomVerifier>;

// ---- Encrypted Client Hello ----
// A service's ECHConfigList cut down to the configurations the HPKE suite table can serve
// (usable_ech_configs); the TLS library then picks the suite within a configuration itself.
struct EchMode {
  crypto::UsableEchConfigs configs;
  // Nothing when no configuration of the list is usable.
  static std::optional<EchMode> from_config_list(std::span<const uint8_t> config_list);
};
// Whether this TLS library offers an ECH client at all; when it does not, an ECH mode is
// unusable and the caller connects without ECH.
bool ech_supported();

// ---- The input of build_client_tls_config ----
struct DefaultChoice {};
struct PinChoice {
  Pin32 pin;
  // Only its presence counts: present, the server name is sent (SNI); absent, it never is.
  std::optional<std::string> sni;
};
struct CustomChoice {
  std::shared_ptr<const CertVerifier> verifier;
};
struct TlsOptions {
  std::variant<DefaultChoice, PinChoice, CustomChoice> verifier;
  std::optional<EchMode> ech;
};

constexpr uint16_t kTls12 = 0x0303;
constexpr uint16_t kTls13 = 0x0304;
constexpr std::string_view kAlpnHttp11 = "http/1.1";

// A finished client configuration: the builder of with_web_roots before it is shared, and what
// every TlsSession is created from.
struct TlsClientConfig {
  uint16_t min_version = kTls13;
  uint16_t max_version = kTls13;
  std::shared_ptr<const CertVerifier> verifier;
  bool send_sni = true;  // for a DNS server name; never for an IP literal
  std::optional<EchMode> ech;
};
using SharedTlsClientConfig = std::shared_ptr<const TlsClientConfig>;

// The result of tls_config: the configuration together with the trust it was built for.
struct SharedTlsConfig {
  TlsTrust trust;
  SharedTlsClientConfig client;
};

// The verifier choice for a trust. A RootStore whose verifier cannot be built (an empty store,
// an anchor that does not parse) gives a PinVerifier on 32 zero bytes: it refuses every server,
// so the failure shows at connect time as a rejected certificate.
TlsOptions tls_trust_verifier(const TlsTrust& trust);
// TLS 1.3 only, over the trust's verifier.
std::shared_ptr<const SharedTlsConfig> tls_config(const TlsTrust& trust);
SharedTlsClientConfig client_tls_config(const TlsOptions& options, bool tls13_only);
// With an ECH mode (the override, else the options' own) the configuration offers TLS 1.3 only
// whatever tls13_only says.
SharedTlsClientConfig build_client_tls_config(const TlsOptions& options, bool tls13_only,
                                              const std::optional<EchMode>& ech_override);
// The builder with a web-PKI verifier over a new root store holding the anchors. Anchors that
// cannot be built end the process: only compiled-in or already checked sets come here.
TlsClientConfig with_web_roots(TlsClientConfig builder,
                               std::span<const std::vector<uint8_t>> anchors);

enum class PinTextError { Empty, Bad };
std::string_view to_string(PinTextError e);  // "empty", "bad"
// Canonical padded standard base64 of exactly 32 bytes.
tl::expected<Pin32, PinTextError> decode_pin32(std::string_view text);

}  // namespace zq::wire
