/*
 * Checks a detached Ed25519 signature over a document against a list of trusted keys, then reads
 * and date-checks the catalog it carries. read_sig_doc yields the 64 signature bytes and
 * verify_signed_doc tries each key in turn. load_catalog parses only after that passes, and
 * catalog_generated_at adds the main-list, floor and last-accepted checks on top of load_catalog.
 * client_version_part reads the numeric pieces of the build's version text.
 */
#include "service/signed_doc.h"

#include <limits>
#include <string>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/saturating.h"
#include "base/service_profile.h"
#include "crypto/ed25519_point.h"

namespace zq::service {

TrustedKeys built_in_catalog_keys() { return service_profile().catalog_keys; }

std::optional<crypto::Ed25519Public> decode_trusted_key(std::string_view key_text) {
  auto der = base64_decode(key_text);
  // 44 bytes is the 12-byte prefix plus the 32-byte key, so copying from offset 12 fills pub
  // exactly.
  if (!der || der->size() != 44) return std::nullopt;
  crypto::Ed25519Public pub{};
  std::copy(der->begin() + 12, der->end(), pub.begin());
  if (!crypto::ed25519_public_usable(pub)) return std::nullopt;
  return pub;
}

std::optional<std::array<uint8_t, 64>> read_sig_doc(std::string_view sig_doc) {
  auto doc = json::parse(sig_doc, {.literal = true});
  if (!doc) return std::nullopt;
  const json::Json* sig = nullptr;
  if (doc->is_object()) {
    // The members are counted before any is read, so an object with two `sig` members is refused
    // instead of one of them being used.
    if (json::member_count(*doc, "sig") != 1) return std::nullopt;
    sig = json::first_member(*doc, "sig");
  } else if (doc->is_array() && doc->size() == 1) {
    sig = &(*doc)[0];
  }
  // Any other shape, such as an empty or longer array or a bare string, leaves sig null and is
  // refused here.
  if (sig == nullptr || !sig->is_string()) return std::nullopt;
  auto bytes = base64_decode(sig->get_ref<const std::string&>());
  if (!bytes || bytes->size() != 64) return std::nullopt;
  std::array<uint8_t, 64> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

ReasonCode verify_signed_doc(std::string_view document, std::string_view sig_doc,
                             TrustedKeys keys) {
  auto sig = read_sig_doc(sig_doc);
  if (!sig) return ReasonCode::CpCatalogUnsigned;
  // The signature covers the document's bytes exactly as given, so the view is reinterpreted
  // rather than re-encoded; any change to whitespace or key order fails verification.
  const auto* bytes = reinterpret_cast<const uint8_t*>(document.data());
  // The first key that both decodes and verifies wins. With an empty key list, or none verifying,
  // the loop falls through to cp.catalog_unsigned.
  for (std::string_view key : keys) {
    const auto pub = decode_trusted_key(key);
    if (pub && crypto::ed25519_verify(*pub, crypto::Bytes(bytes, document.size()), *sig))
      return ReasonCode::None;
  }
  return ReasonCode::CpCatalogUnsigned;
}

tl::expected<Catalog, ReasonCode> load_catalog(std::string_view document, std::string_view sig_doc,
                                               TrustedKeys keys) {
  // Parsing happens only after the signature holds, so unsigned bytes never reach parse_catalog.
  if (ReasonCode r = verify_signed_doc(document, sig_doc, keys); r != ReasonCode::None)
    return tl::unexpected(r);
  auto catalog = parse_catalog(document);
  if (!catalog) return tl::unexpected(ReasonCode::CpBadRequest);
  return std::move(*catalog);
}

tl::expected<int64_t, ReasonCode> catalog_generated_at(std::string_view document,
                                                       std::string_view sig_doc, MainList main,
                                                       std::optional<int64_t> last_accepted,
                                                       int64_t now, TrustedKeys keys) {
  auto catalog = load_catalog(document, sig_doc, keys);
  if (!catalog) return tl::unexpected(catalog.error());
  bool empty = main == MainList::Locations ? catalog->locations.empty() : catalog->epochs.empty();
  if (empty) return tl::unexpected(ReasonCode::CpBadRequest);
  const int64_t g = catalog->generated_at;
  // A g equal to last_accepted passes, because the test below is strict.
  if (g < kCatalogFloor) return tl::unexpected(ReasonCode::None);
  if (last_accepted) {
    // sat_add keeps a `now` near the int64 maximum from wrapping. A last_accepted above now +
    // kDaySeconds skips the check entirely; one at or below it refuses any g smaller than it.
    const int64_t horizon = sat_add(now, kDaySeconds);
    if (*last_accepted <= horizon && g < *last_accepted) return tl::unexpected(ReasonCode::None);
  }
  return g;
}

uint32_t client_version_part(size_t n) {
  std::string_view rest = kClientVersion;
  // Skips n dots. For "0.5.0", n = 1 leaves "5.0" and yields 5, while n = 3 runs out of dots and
  // yields 0.
  for (size_t i = 0; i < n; ++i) {
    size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return 0;
    rest.remove_prefix(dot + 1);
  }
  std::string_view piece = rest.substr(0, rest.find('.'));
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return 0;
  uint64_t v = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit so v stays below 2^32 and the next multiply by 10 fits in 64 bits;
    // "4294967296" yields 0.
    if (v > std::numeric_limits<uint32_t>::max()) return 0;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace zq::service
