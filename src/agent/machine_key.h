// The device secret in "machine.key": 64 lowercase hex digits of the 32-byte Ed25519 seed, made
// on the first start and never replaced here. A file that is there but is not a key stops the
// start with an error instead of being minted over: the key is the router's identity with the
// service, and a new one would orphan the account link.
#pragma once

#include <string>
#include <tl/expected.hpp>

#include "service/device_key.h"

namespace zq::agent {

inline constexpr const char* kMachineKeyFile = "machine.key";

// The key stored in `dir`, or a new one made with `fill` and written with the state writer when
// there is none. The errors are the messages start-up prints:
//   "reading machine key at {path}: {reason}"   the file is there but cannot be read
//   "generating a machine key: {VariantName}"   the random source refused
//   "writing {path}: {reason}"                  the new key could not be stored
//   "machine key at {path} is not 64 hex characters; refusing to mint over it"
// Logs INFO "new machine key written to {path}" or "machine key loaded from {path}"; never the key.
tl::expected<service::DeviceKey, std::string> load_machine_key(
    const std::string& dir, const service::RandomFill& fill = service::system_random_fill());

// A new key made with `fill` and written to "machine.key" in `dir`, replacing what is there (the
// identity replacement). The errors are "generating a machine key: {VariantName}" and
// "writing {path}: {reason}"; a failed write leaves the old file as it was.
tl::expected<service::DeviceKey, std::string> write_new_machine_key(
    const std::string& dir, const service::RandomFill& fill = service::system_random_fill());

}  // namespace zq::agent
