/*
 * Keeps the router's machine key as 64 hex digits in a file under the state directory.
 * load_machine_key reads the text into a 32-byte seed and then a device key, and mints and stores
 * a fresh key only when the file does not exist; a file that exists but does not read is refused,
 * never overwritten. write_new_machine_key mints over any existing file. Buffers holding key text
 * or seed bytes are wiped after use.
 */
#include "agent/machine_key.h"

#include <fmt/format.h>

#include <algorithm>

#include "agent/log_targets.h"
#include "agent/state_files.h"
#include "base/encoding.h"
#include "base/file_read.h"
#include "base/log.h"
#include "base/secret.h"
#include "base/text.h"

namespace zq::agent {
namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The seed of a stored key text, or none when it is not exactly 64 hex digits once trimmed.
std::optional<Secret<32>> seed_of(std::string_view text) {
  // Trimming lets a file whose digits end with a newline still read.
  const std::string_view digits = trim(text);
  if (digits.size() != 64 || !std::all_of(digits.begin(), digits.end(), is_hex_digit))
    return std::nullopt;
  auto bytes = hex_decode(digits);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Secret<32> seed;
  std::copy(bytes->begin(), bytes->end(), seed.data());
  // The decoded bytes are wiped once they are copied into the Secret.
  secure_wipe(bytes->data(), bytes->size());
  return seed;
}

tl::expected<service::DeviceKey, std::string> mint(const std::string& path,
                                                   const service::RandomFill& fill) {
  auto key = service::generate_device_key(fill);
  if (!key)
    return tl::unexpected(fmt::format("generating a machine key: {}",
                                      service::reason_code_variant_name(key.error())));
  std::string text = hex_encode(key->seed().span());
  auto wrote = write_file_atomic(path, text);
  // The hex text is wiped whether or not the write succeeded.
  secure_wipe(text.data(), text.size());
  if (!wrote) return tl::unexpected(fmt::format("writing {}: {}", path, wrote.error()));
  ZQ_LOG(Info, kStateLog, fmt::format("new machine key written to {}", path));
  return std::move(*key);
}

}  // namespace

tl::expected<service::DeviceKey, std::string> load_machine_key(const std::string& dir,
                                                               const service::RandomFill& fill) {
  const std::string path = dir + "/" + kMachineKeyFile;
  auto text = read_file_if_exists(path);
  if (!text)
    return tl::unexpected(fmt::format("reading machine key at {}: {}", path, text.error()));
  // An outer error means the read failed; an empty inner value means no file, the only case that
  // mints.
  if (!text->has_value()) return mint(path, fill);
  auto seed = seed_of(**text);
  // Wiped before the seed check, so both the refusal and the success path leave no key text
  // behind.
  secure_wipe((*text)->data(), (*text)->size());
  if (!seed)
    return tl::unexpected(
        fmt::format("machine key at {} is not 64 hex characters; refusing to mint over it", path));
  ZQ_LOG(Info, kStateLog, fmt::format("machine key loaded from {}", path));
  return service::device_key_from_secret(seed->span());
}

tl::expected<service::DeviceKey, std::string> write_new_machine_key(
    const std::string& dir, const service::RandomFill& fill) {
  return mint(dir + "/" + kMachineKeyFile, fill);
}

}  // namespace zq::agent
