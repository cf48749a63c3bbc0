/*
 * Holds the two process-wide start values: the transports flag as an atomic, and the preset
 * network key behind a mutex. driver_network_key reads the key back with a hashed fallback.
 */
#include "carrier/host_hooks.h"

#include <atomic>
#include <mutex>

#include "base/fnv1a64.h"

namespace zq::carrier {

namespace {

std::atomic<bool> g_transports{false};

struct PresetKey {
  std::mutex mu;
  std::optional<uint64_t> key;
};

PresetKey& preset() {
  static PresetKey* p = new PresetKey();  // never destroyed: read by threads until exit
  return *p;
}

}  // namespace

void set_transports_flag(bool on) { g_transports.store(on); }
bool transports_flag() { return g_transports.load(); }

void set_preset_network_key(std::optional<uint64_t> key) {
  std::lock_guard g(preset().mu);
  preset().key = key;
}

std::optional<uint64_t> preset_network_key() {
  std::lock_guard g(preset().mu);
  return preset().key;
}

// While the key is unset, the fallback is recomputed by hashing on every call.
uint64_t driver_network_key() { return preset_network_key().value_or(fnv1a64("other")); }

}  // namespace zq::carrier
