// The ECH key of a test server, made at test time with NSS: an X25519 key pair, its
// ECHConfigList, and the parameter that NSS's selfserv takes for it (-X: base64 of the PKCS #8
// key pair with a two-byte length, followed by the ECHConfigList).
#pragma once

#include <keyhi.h>
#include <pk11pub.h>
#include <secoid.h>
#include <ssl.h>
#include <sslexp.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "tls_test_util.h"
#include "wire/tls_config.h"

namespace zq::wire::testing {

// Both fields stay empty when key generation or config encoding fails. selfserv_param alone stays
// empty when the private key cannot be exported, and selfserv then starts without -X.
struct EchServerKey {
  std::vector<uint8_t> config_list;
  std::string selfserv_param;
};

inline EchServerKey make_ech_server_key(uint8_t config_id, const char* public_name) {
  (void)ech_supported();  // starts NSS
  EchServerKey out;
  SECOidData* oid = SECOID_FindOIDByTag(SEC_OID_CURVE25519);
  // The key-generation parameter is a DER object identifier: tag 0x06, a one-byte length, then the
  // OID bytes for Curve25519.
  std::vector<uint8_t> params{0x06, uint8_t(oid->oid.len)};
  params.insert(params.end(), oid->oid.data, oid->oid.data + oid->oid.len);
  SECItem p{siBuffer, params.data(), unsigned(params.size())};
  PK11SlotInfo* slot = PK11_GetInternalSlot();
  SECKEYPublicKey* pub = nullptr;
  SECKEYPrivateKey* priv =
      PK11_GenerateKeyPair(slot, CKM_EC_KEY_PAIR_GEN, &p, &pub, PR_FALSE, PR_FALSE, nullptr);
  PK11_FreeSlot(slot);
  if (priv == nullptr) return out;
  const HpkeSymmetricSuite suites[] = {{HpkeKdfHkdfSha256, HpkeAeadAes128Gcm},
                                       {HpkeKdfHkdfSha256, HpkeAeadChaCha20Poly1305}};
  uint8_t buf[512];
  unsigned len = 0;
  // Encodes one ECHConfig with the given id and public name, a maximum name length of 100, the
  // X25519 KEM and both suites; len receives the encoded size, bounded by the 512-byte buffer.
  if (SSL_EncodeEchConfigId(config_id, public_name, 100, HpkeDhKemX25519Sha256, pub, suites, 2, buf,
                            &len, sizeof(buf)) == SECSuccess) {
    out.config_list.assign(buf, buf + len);
    SECItem* pkcs8 = PK11_ExportDERPrivateKeyInfo(priv, nullptr);
    if (pkcs8) {
      // The length prefix is high byte first; the key bytes and then the config list follow
      // directly, and the whole is base64 encoded.
      std::vector<uint8_t> param{uint8_t(pkcs8->len >> 8), uint8_t(pkcs8->len)};
      param.insert(param.end(), pkcs8->data, pkcs8->data + pkcs8->len);
      param.insert(param.end(), out.config_list.begin(), out.config_list.end());
      out.selfserv_param = base64_encode(param);
      SECITEM_FreeItem(pkcs8, PR_TRUE);
    }
  }
  // Both keys are destroyed on every path past generation; the public key is only read by the
  // encoder above.
  SECKEY_DestroyPrivateKey(priv);
  SECKEY_DestroyPublicKey(pub);
  return out;
}

// NSS's selfserv with a database holding the test certificates, made once per process.
class SelfservDb {
 public:
  // A function-local static, so the database is built once, on first use, and concurrent first
  // callers wait for that construction.
  static const SelfservDb& get() {
    static const SelfservDb db;
    return db;
  }
  std::string dir;

 private:
  // Builds one shell chain: create an empty-password NSS database, then for each stem pack its PEM
  // certificate and key into a PKCS #12 file with an empty password and import it under the stem's
  // name. && stops at the first failing step, and any failure aborts the process.
  SelfservDb() {
    const Certs& c = Certs::get();
    dir = c.path("nssdb");
    std::filesystem::create_directories(dir);
    std::string cmd = "certutil -N -d sql:" + dir + " --empty-password";
    for (const char* stem : {"ech_server", "leaf"}) {
      const std::string p12 = c.path(std::string(stem) + ".p12");
      cmd += " && openssl pkcs12 -export -in " + c.path(std::string(stem) + ".pem") + " -inkey " +
             c.path(std::string(stem) + ".key") + " -out " + p12 + " -passout pass: -name " + stem +
             " && pk12util -i " + p12 + " -d sql:" + dir + " -W '' -K ''";
    }
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) std::abort();
  }
};

// Starts selfserv limited to TLS 1.3, serving the certificate nicknamed cert from the shared
// database, and adds -X only when an ECH parameter is given. It returns after
// wait_listening(port), handing the Child to the caller.
inline std::unique_ptr<Child> selfserv(uint16_t port, const std::string& cert,
                                       const std::string& ech) {
  std::vector<std::string> a{"selfserv",     "-d", "sql:" + SelfservDb::get().dir, "-n",
                             cert,           "-p", std::to_string(port),           "-V",
                             "tls1.3:tls1.3"};
  if (!ech.empty()) {
    a.push_back("-X");
    a.push_back(ech);
  }
  auto child = std::make_unique<Child>(a);
  wait_listening(port);
  return child;
}

}  // namespace zq::wire::testing
