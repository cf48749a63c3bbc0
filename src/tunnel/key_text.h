// Text forms of 32-byte keys: base64 (44 characters, padded) everywhere, and 64 hex digits on
// the UAPI socket. The error texts are the ones callers show to users.
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "crypto/crypto.h"

namespace zq::tunnel {

using crypto::Key;

std::string key_to_base64(const Key& key);
std::string key_to_hex(const Key& key);
// The short form for logs: "<zero>" for an all-zero key, else the first four characters of the
// unpadded base64 form, "…" and its last four.
std::string key_short(const Key& key);

// UAPI form, the text exactly as given: "Illegal character in key" / "Illegal key size".
tl::expected<Key, std::string> parse_uapi_key(std::string_view text);
// Configuration and command-line form, trimmed: "invalid base64 key", "invalid key length",
// "invalid hex key".
tl::expected<Key, std::string> parse_key(std::string_view text);

}  // namespace zq::tunnel
