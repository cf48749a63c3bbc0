/*
 * Turns a caller's trust choice into shared, immutable TLS client configurations.
 * tls_trust_verifier maps the trust variant to verifier options, and build_client_tls_config fixes
 * the versions, ECH mode and verifier. with_web_roots places a WebPkiVerifier over the built-in
 * anchors. The remaining functions decode base64 pins and report whether NSS exposes an ECH
 * client.
 */
#include "wire/tls_config.h"

#include <ssl.h>
#include <sslexp.h>

#include "base/encoding.h"
#include "base/fatal.h"
#include "wire/nss_init.h"
#include "wire/web_roots.h"

namespace zq::wire {

std::optional<EchMode> EchMode::from_config_list(std::span<const uint8_t> config_list) {
  auto usable = crypto::usable_ech_configs(config_list);
  if (!usable) return std::nullopt;
  return EchMode{std::move(*usable)};
}

bool ech_supported() {
  // NSS must be started before its experimental API can be looked up, and the lookup result is
  // cached in a static.
  detail::ensure_nss();
  // The ECH client entry points are experimental in this library and looked up by name.
  static const bool present = SSL_GetExperimentalAPI("SSL_SetClientEchConfigs") != nullptr &&
                              SSL_GetExperimentalAPI("SSL_GetEchRetryConfigs") != nullptr;
  return present;
}

TlsOptions tls_trust_verifier(const TlsTrust& trust) {
  struct Visit {
    TlsOptions operator()(const DefaultRoots&) const { return {DefaultChoice{}, std::nullopt}; }
    TlsOptions operator()(const RootStore& store) const {
      std::shared_ptr<const CertVerifier> v;
      // A null anchor pointer, or a set that build refuses, leaves v null.
      if (store.anchors) v = WebPkiVerifier::build(*store.anchors);
      if (!v) v = std::make_shared<PinVerifier>(Pin32{});
      return {CustomChoice{std::move(v)}, std::nullopt};
    }
    TlsOptions operator()(const CustomVerifier& c) const {
      return {CustomChoice{c.verifier}, std::nullopt};
    }
  };
  return std::visit(Visit{}, trust);
}

std::shared_ptr<const SharedTlsConfig> tls_config(const TlsTrust& trust) {
  return std::make_shared<const SharedTlsConfig>(
      SharedTlsConfig{trust, client_tls_config(tls_trust_verifier(trust), true)});
}

SharedTlsClientConfig client_tls_config(const TlsOptions& options, bool tls13_only) {
  return build_client_tls_config(options, tls13_only, std::nullopt);
}

SharedTlsClientConfig build_client_tls_config(const TlsOptions& options, bool tls13_only,
                                              const std::optional<EchMode>& ech_override) {
  TlsClientConfig c;
  // An override replaces the options' ECH mode entirely rather than merging with it.
  c.ech = ech_override ? ech_override : options.ech;
  c.max_version = kTls13;
  // For example, with ECH and tls13_only false the minimum is still 0x0304; with neither, it is
  // 0x0303.
  c.min_version = (c.ech || tls13_only) ? kTls13 : kTls12;
  if (std::holds_alternative<DefaultChoice>(options.verifier)) {
    c = with_web_roots(std::move(c), builtin_web_anchors());
  } else if (const auto* pin = std::get_if<PinChoice>(&options.verifier)) {
    c.verifier = std::make_shared<PinVerifier>(pin->pin);
    // Only the presence of the name decides SNI; the name itself is not copied into the
    // configuration.
    c.send_sni = pin->sni.has_value();
  } else {
    c.verifier = std::get<CustomChoice>(options.verifier).verifier;
    // A custom choice without a verifier ends the process rather than producing a configuration
    // with no verifier.
    if (!c.verifier) zq::fatal("TLS configuration with a custom choice but no verifier");
  }
  return std::make_shared<const TlsClientConfig>(std::move(c));
}

TlsClientConfig with_web_roots(TlsClientConfig builder,
                               std::span<const std::vector<uint8_t>> anchors) {
  auto v = WebPkiVerifier::build(anchors);
  if (!v) zq::fatal("web root anchors do not form a usable root store");
  builder.verifier = std::move(v);
  return builder;
}

std::string_view to_string(PinTextError e) { return e == PinTextError::Empty ? "empty" : "bad"; }

tl::expected<Pin32, PinTextError> decode_pin32(std::string_view text) {
  if (text.empty()) return tl::unexpected(PinTextError::Empty);
  // base64_decode is strict: padding required and canonical, no stray characters.
  const auto bytes = base64_decode(text);
  // A 32-byte pin is 44 characters ending in one '='; text that decodes to any other length gives
  // Bad.
  if (!bytes || bytes->size() != 32) return tl::unexpected(PinTextError::Bad);
  Pin32 pin{};
  std::copy(bytes->begin(), bytes->end(), pin.begin());
  return pin;
}

}  // namespace zq::wire
