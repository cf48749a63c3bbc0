// Signed documents: the catalog and the token-epoch list are believed only when the service
// signed them under one of the keys this build trusts (ZQ_CATALOG_KEYS, tried in order), never
// under a key found in any document. The signature is detached: a small JSON document whose
// `sig` is the standard padded base64 of a 64-byte Ed25519 signature over the signed document's
// bytes exactly as fetched. Pure functions of their arguments and the built-in keys; no I/O, no
// state, no logging; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tl/expected.hpp>

#include "crypto/crypto.h"
#include "service/catalog.h"
#include "service/reason_code.h"

namespace zq::service {

// Keys as 60-character base64 SubjectPublicKeyInfo texts, in the order they are tried.
using TrustedKeys = std::span<const std::string_view>;
// The keys of this build.
TrustedKeys built_in_catalog_keys();

// The Ed25519 key of one trusted-key text: the standard base64 of a 44-byte
// SubjectPublicKeyInfo whose last 32 bytes are a usable point (the 12-byte algorithm prefix is
// not compared). None for any other text.
std::optional<crypto::Ed25519Public> decode_trusted_key(std::string_view key_text);

// The 64 signature bytes of a signature document: one JSON object with exactly one `sig`
// member (others ignored, even repeated; a second `sig` does not read) or a one-element array
// holding the string; nothing but whitespace after it; canonical padded base64 of 64 bytes.
std::optional<std::array<uint8_t, 64>> read_sig_doc(std::string_view sig_doc);

// ReasonCode::None (the code 255) when the signature verifies under one of the keys, else
// cp.catalog_unsigned. A key that decode_trusted_key refuses is skipped.
ReasonCode verify_signed_doc(std::string_view document, std::string_view sig_doc,
                             TrustedKeys keys = built_in_catalog_keys());

// The catalog of a signed document: cp.catalog_unsigned when the signature fails,
// cp.bad_request when the document does not read as a catalog. Neither the main list nor the
// date is looked at.
tl::expected<Catalog, ReasonCode> load_catalog(std::string_view document, std::string_view sig_doc,
                                               TrustedKeys keys = built_in_catalog_keys());

// Which list must not be empty: `locations` for the catalog, `epochs` for the token-epoch list.
// (The engine's notes name `relays` and an unsigned last-accepted time; the catalog's own rule
// of `locations` and signed 64-bit times holds.)
enum class MainList : uint8_t { Locations, Epochs };

// The no-reason refusal below: older than the floor or than the last accepted document.
inline constexpr int64_t kCatalogFloor = 1'787'443'200;  // 2026-08-23 00:00:00 UTC

// The document's generated_at when it is signed, reads, has a non-empty main list, is not below
// kCatalogFloor and not older than `last_accepted`; a last accepted time more than a day ahead
// of `now` is disregarded (clock recovery). A refusal carries cp.catalog_unsigned,
// cp.bad_request or ReasonCode::None (too old). All on signed 64-bit values, seconds since 1970.
tl::expected<int64_t, ReasonCode> catalog_generated_at(std::string_view document,
                                                       std::string_view sig_doc, MainList main,
                                                       std::optional<int64_t> last_accepted,
                                                       int64_t now,
                                                       TrustedKeys keys = built_in_catalog_keys());

// The built-in client version, "0.5.0".
inline constexpr std::string_view kClientVersion = "0.5.0";
// The n-th (from 0) dot-separated piece of kClientVersion as a 32-bit unsigned decimal (digits
// with an optional leading "+"); 0 when there is no such piece or it does not read.
uint32_t client_version_part(size_t n);

}  // namespace zq::service
