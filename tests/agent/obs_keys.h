// RSA keys made once per test process by the openssl command (an independent party), for the
// observation-token tests: the public half as DER and as the catalog's base64 text, and a raw
// RSA signature (m^d mod n, no padding: the raw private operation) as the issuer makes over a
// blinded message.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/sessobs.h"
#include "base/encoding.h"
#include "support/openssl_cli.h"

namespace zq::agent::test {

class RsaKeyPair {
 public:
  explicit RsaKeyPair(const std::string& name) : name_(name) {
    ok_ =
        dir_.run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + name_ +
                 ".pem") &&
        dir_.run("openssl pkey -in " + name_ + ".pem -pubout -outform DER -out " + name_ + ".der");
    if (ok_) der_ = dir_.read(name_ + ".der");
    ok_ = ok_ && !der_.empty();
  }
  bool ok() const { return ok_; }
  const std::vector<uint8_t>& der() const { return der_; }
  std::string pub() const { return base64_encode(der_); }

  // The raw signature of `message` (modulus length); empty on failure.
  std::vector<uint8_t> raw_sign(const std::vector<uint8_t>& message) const {
    dir_.write("m.bin", message);
    if (!dir_.run("openssl pkeyutl -decrypt -inkey " + name_ +
                  ".pem -pkeyopt rsa_padding_mode:none -in m.bin -out s.bin"))
      return {};
    return dir_.read("s.bin");
  }

 private:
  std::string name_;
  testing::ScratchDir dir_;
  std::vector<uint8_t> der_;
  bool ok_ = false;
};

// One key per name for the whole test process (made on first use: key generation is slow).
inline const RsaKeyPair& rsa_key(const std::string& name) {
  static std::map<std::string, std::unique_ptr<RsaKeyPair>> keys;
  auto& slot = keys[name];
  if (!slot) slot = std::make_unique<RsaKeyPair>(name);
  return *slot;
}

// The observation state as a new process has it.
inline void reset_obs_state() {
  ObsShared& o = obs_shared();
  std::lock_guard<std::mutex> lock(o.mu);
  o.state = ObsState{};
}

inline void set_obs_active(bool on) {
  ObsShared& o = obs_shared();
  std::lock_guard<std::mutex> lock(o.mu);
  o.state.active = on;
}

// ZQ_OBS_COHORT as given (none: unset) while it lives.
class CohortEnv {
 public:
  explicit CohortEnv(const char* value) {
    if (const char* old = std::getenv("ZQ_OBS_COHORT")) old_ = old;
    if (value)
      ::setenv("ZQ_OBS_COHORT", value, 1);
    else
      ::unsetenv("ZQ_OBS_COHORT");
  }
  ~CohortEnv() {
    if (old_)
      ::setenv("ZQ_OBS_COHORT", old_->c_str(), 1);
    else
      ::unsetenv("ZQ_OBS_COHORT");
  }
  CohortEnv(const CohortEnv&) = delete;
  CohortEnv& operator=(const CohortEnv&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace zq::agent::test
