// Checks on Ed25519 public keys before they are trusted as keys.
#pragma once

#include "crypto/crypto.h"

namespace zq::crypto {

// Whether the key is a point that could verify anything: canonical, on the curve, of large
// order. A pinned key that is not can be refused as a key before any signature is looked at.
bool ed25519_public_usable(const Ed25519Public& pub);

}  // namespace zq::crypto
