// Encrypted Client Hello: the ECHConfigList reader as a table, and the TLS session against NSS's
// selfserv with ECH keys made at test time.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/bytes.h"
#include "crypto/ech_config.h"
#include "ech_test_util.h"
#include "tls_test_util.h"
#include "wire/tls_config.h"
#include "wire/tls_session.h"

namespace zq::wire {
namespace {

using namespace zq::wire::testing;
using crypto::kEchConfigVersion;
using crypto::usable_ech_configs;

void put16(std::vector<uint8_t>& v, size_t n) {
  // Big-endian, keeping only the low 16 bits of `n`.
  v.push_back(uint8_t(n >> 8));
  v.push_back(uint8_t(n));
}

// One ECHConfig of the given version.
std::vector<uint8_t> config(uint8_t id, uint16_t kem,
                            std::vector<std::pair<uint16_t, uint16_t>> suites,
                            const std::string& name = "public.zq.example",
                            uint16_t version = kEchConfigVersion, size_t key_len = 32) {
  // Contents: config id, KEM id, key length and key (key_len bytes of 0x11), cipher suites (4
  // bytes per KDF/AEAD pair), maximum name length 0, a 1-byte public name length and the name,
  // then empty extensions. With the defaults and one suite that is 64 bytes, 68 with the version
  // and length header.
  std::vector<uint8_t> c{id};
  put16(c, kem);
  put16(c, key_len);
  c.insert(c.end(), key_len, 0x11);
  put16(c, suites.size() * 4);
  for (auto [kdf, aead] : suites) {
    put16(c, kdf);
    put16(c, aead);
  }
  c.push_back(0);
  c.push_back(uint8_t(name.size()));
  c.insert(c.end(), name.begin(), name.end());
  put16(c, 0);
  std::vector<uint8_t> out;
  put16(out, version);
  put16(out, c.size());
  out.insert(out.end(), c.begin(), c.end());
  return out;
}

std::vector<uint8_t> list_of(std::vector<std::vector<uint8_t>> configs) {
  std::vector<uint8_t> body;
  for (const auto& c : configs) body.insert(body.end(), c.begin(), c.end());
  std::vector<uint8_t> out;
  // The list is a 2-byte total length followed by the configs back to back.
  put16(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(EchConfigReader, Table) {
  // KEM 0x0020 is X25519 and 0x0010 is P-256, with a 65-byte key. KDF 1 is HKDF-SHA256 and 2 is
  // HKDF-SHA384. AEAD 1 is AES-128-GCM, 2 is AES-256-GCM and 3 is ChaCha20-Poly1305.
  const auto aes = config(1, 0x0020, {{1, 1}});
  const auto chacha = config(2, 0x0020, {{1, 3}});
  const auto both = config(3, 0x0020, {{1, 3}, {1, 1}});
  const auto p256 = config(4, 0x0010, {{1, 1}}, "public.zq.example", kEchConfigVersion, 65);
  const auto x448ish = config(5, 0x0021, {{1, 1}});
  const auto aes256 = config(6, 0x0020, {{1, 2}});
  const auto sha384 = config(7, 0x0020, {{2, 1}});
  const auto old_version = config(8, 0x0020, {{1, 1}}, "public.zq.example", 0xfe0a);
  const auto full = list_of({chacha, aes});
  struct Case {
    const char* name;
    std::vector<uint8_t> list;
    std::vector<std::vector<uint8_t>> want;  // kept configurations; empty: unusable
    std::vector<uint16_t> want_aead;
  };
  const Case cases[] = {
      {"one AES-128-GCM configuration", list_of({aes}), {aes}, {1}},
      {"order kept", full, {chacha, aes}, {3, 1}},
      {"a configuration offering both is matched in table order", list_of({both}), {both}, {1}},
      {"KEM 0x0021 dropped", list_of({x448ish, aes}), {aes}, {1}},
      {"P-256 KEM dropped", list_of({p256, chacha}), {chacha}, {3}},
      {"AES-256-GCM only dropped", list_of({aes256, aes}), {aes}, {1}},
      {"HKDF-SHA384 only dropped", list_of({sha384}), {}, {}},
      {"another version skipped", list_of({old_version, chacha}), {chacha}, {3}},
      {"nothing usable", list_of({x448ish, aes256}), {}, {}},
      {"empty list", list_of({}), {}, {}},
      {"truncated", std::vector<uint8_t>(full.begin(), full.end() - 3), {}, {}},
      {"trailing byte",
       [&] {
         auto v = full;
         v.push_back(0);
         return v;
       }(),
       {},
       {}},
      {"a configuration length past the list",
       [&] {
         auto v = list_of({aes});
         // Bytes 0–1 are the list length, 2–3 the version and 4–5 the config length. Its low byte
         // goes from 64 to 255, past the end of the list.
         v[5] = 0xff;
         return v;
       }(),
       {},
       {}},
      {"empty input", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = usable_ech_configs(c.list);
    if (c.want.empty()) {
      EXPECT_FALSE(r.has_value());
      // Any list the reader rejects must also fail EchMode::from_config_list.
      EXPECT_FALSE(EchMode::from_config_list(c.list).has_value());
      continue;
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->list, list_of(c.want));  // byte for byte, never rewritten
    ASSERT_EQ(r->configs.size(), c.want_aead.size());
    for (size_t i = 0; i < c.want_aead.size(); ++i) {
      EXPECT_EQ(r->configs[i].aead, c.want_aead[i]);
      EXPECT_EQ(r->configs[i].public_name, "public.zq.example");
    }
  }
}

SharedTlsClientConfig ech_config(const std::vector<uint8_t>& list) {
  // Trust is the fixture's CA. The false flag is given, but the first session test shows ECH
  // raising the minimum to TLS 1.3 anyway.
  auto anchors = std::make_shared<DerAnchors>(DerAnchors{Certs::get().der("ca")});
  auto mode = EchMode::from_config_list(list);
  EXPECT_TRUE(mode.has_value());
  return build_client_tls_config(tls_trust_verifier(RootStore{anchors}), false, mode);
}

TEST(EchSession, OuterHelloCarriesThePublicName) {
  ASSERT_TRUE(ech_supported());
  const auto key = make_ech_server_key(1, "public.zq.example");
  const auto config = ech_config(key.config_list);
  EXPECT_EQ(config->min_version, kTls13);  // ECH forces TLS 1.3
  auto s = TlsSession::create(config, "test.zq.example");
  ASSERT_TRUE(s.has_value());
  const auto flight = (*s)->take_output();
  const std::string text(flight.begin(), flight.end());
  // The outer hello carries the public name in the clear.
  EXPECT_NE(text.find("public.zq.example"), std::string::npos);
  EXPECT_EQ(text.find("test.zq.example"), std::string::npos);  // the inner name is sealed
}

TEST(EchSession, AgainstSelfserv) {
  ASSERT_TRUE(ech_supported());
  const auto current = make_ech_server_key(1, "public.zq.example");
  // Both keys share a public name. Only `current` is given to the server, so a client holding
  // `stale` is rejected.
  const auto stale = make_ech_server_key(2, "public.zq.example");
  struct Case {
    const char* name;
    std::string server_cert;
    std::string server_ech;  // selfserv -X, or none
    std::vector<uint8_t> client_list;
    EchOutcome want;
    std::optional<CertError> want_cert_error;
  };
  const Case cases[] = {
      // The server's certificate is valid for the inner name only: a completed handshake shows
      // the inner hello reached it.
      {"accepted", "leaf", current.selfserv_param, current.config_list, EchOutcome::Accepted,
       std::nullopt},
      {"stale configuration", "ech_server", current.selfserv_param, stale.config_list,
       EchOutcome::RejectedWithRetry, std::nullopt},
      {"server without ECH", "ech_server", "", current.config_list,
       EchOutcome::RejectedWithoutRetry, std::nullopt},
      {"outer certificate not valid for the public name", "leaf", current.selfserv_param,
       stale.config_list, EchOutcome::RejectedWithoutRetry, CertError::NameMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = free_port();
    auto server = selfserv(port, c.server_cert, c.server_ech);
    // Each case dials the inner name, test.zq.example, against its own selfserv on a fresh port.
    const auto o = handshake(ech_config(c.client_list), "test.zq.example", port);
    ASSERT_TRUE(o.session);
    EXPECT_EQ(o.session->ech_outcome(), c.want) << (o.failure ? o.failure->to_string() : "ok");
    if (c.want == EchOutcome::Accepted) {
      EXPECT_TRUE(o.done) << (o.failure ? o.failure->to_string() : "timeout");
      continue;
    }
    // Every rejection ends the handshake in failure, even when the outer certificate is valid.
    ASSERT_TRUE(o.failure.has_value());
    EXPECT_EQ(o.failure->cert_error, c.want_cert_error) << o.failure->to_string();
    if (c.want == EchOutcome::RejectedWithRetry) {
      // After a rejection with retry, the retry configurations are the server's current list, byte
      // for byte.
      EXPECT_EQ(o.session->ech_retry_configs(), current.config_list);
    } else {
      EXPECT_TRUE(o.session->ech_retry_configs().empty());
    }
  }
}

}  // namespace
}  // namespace zq::wire
