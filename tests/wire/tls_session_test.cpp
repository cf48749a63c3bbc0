// TlsSession and the configurations against real TLS servers on loopback (openssl s_server).
#include "wire/tls_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "tls_test_util.h"
#include "wire/tls_config.h"

namespace zq::wire {
namespace {

using namespace zq::wire::testing;

// Reads each stem's DER certificate from the per-process certificate directory into one shared
// anchor list; an empty stem list yields a list with no anchors, which the "empty root store" case
// relies on.
std::shared_ptr<const DerAnchors> anchors_of(std::vector<std::string> stems) {
  auto a = std::make_shared<DerAnchors>();
  for (const auto& s : stems) a->push_back(Certs::get().der(s));
  return a;
}

// The pin is the SHA-256 of the stem's SubjectPublicKeyInfo, so only a server presenting that key
// passes; when sni is true the choice's sni field is set to an empty string instead of being left
// unset, and tls13_only is passed straight to client_tls_config.
SharedTlsClientConfig pinned(const std::string& stem, bool sni, bool tls13_only) {
  PinChoice p{Certs::get().pin(stem), std::nullopt};
  if (sni) p.sni = "";
  return client_tls_config(TlsOptions{p, std::nullopt}, tls13_only);
}

// Each case gets its own openssl s_server with the case's certificate, handshakes with the case's
// configuration and dial name, then expects either a finished handshake or a CertificateRejected
// failure carrying the case's CertError.
TEST(TlsSession, VerifiersAgainstRealServers) {
  struct Case {
    const char* name;
    SharedTlsClientConfig config;
    std::string server_cert;
    std::string dial;
    std::optional<CertError> want;  // nothing: the handshake completes
  };
  const Case cases[] = {
      {"pin accepts an expired self-signed certificate for another name",
       pinned("selfsigned_expired", false, false), "selfsigned_expired", "test.zq.example",
       std::nullopt},
      {"pin of another key", pinned("leaf", true, true), "selfsigned_expired", "test.zq.example",
       CertError::ApplicationVerificationFailure},
      {"root store: the CA's leaf for its name", tls_config(RootStore{anchors_of({"ca"})})->client,
       "leaf", "test.zq.example", std::nullopt},
      {"root store: the leaf's IP address SAN", tls_config(RootStore{anchors_of({"ca"})})->client,
       "leaf", "127.0.0.1", std::nullopt},
      {"root store: another name", tls_config(RootStore{anchors_of({"ca"})})->client, "leaf",
       "wrong.zq.example", CertError::NameMismatch},
      {"root store: another address", tls_config(RootStore{anchors_of({"ca"})})->client, "leaf",
       "127.0.0.2", CertError::NameMismatch},
      {"root store: expired leaf", tls_config(RootStore{anchors_of({"ca"})})->client, "expired",
       "test.zq.example", CertError::Expired},
      {"root store: leaf of another CA", tls_config(RootStore{anchors_of({"ca"})})->client,
       "other_leaf", "test.zq.example", CertError::UntrustedIssuer},
      {"empty root store refuses every server", tls_config(RootStore{anchors_of({})})->client,
       "leaf", "test.zq.example", CertError::ApplicationVerificationFailure},
      {"no anchors", tls_config(CustomVerifier{std::make_shared<NoAnchors>()})->client, "leaf",
       "test.zq.example", CertError::UntrustedIssuer},
      {"built-in web roots do not hold the test CA", tls_config(DefaultRoots{})->client, "leaf",
       "test.zq.example", CertError::UntrustedIssuer},
  };
  // A fresh port and server per case keeps one case's server from answering the next; the Child
  // destructor kills and reaps it when the iteration ends.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = free_port();
    Child server(s_server_args(port, c.server_cert, {"-www"}));
    ASSERT_TRUE(server.started());
    // Blocks (up to 5 s) until the server accepts a probe connection, so the handshake does not
    // race the server's startup.
    wait_listening(port);
    const auto o = handshake(c.config, c.dial, port);
    if (!c.want) {
      // The message shows the failure text, or "timeout" when pump ran out of time with neither a
      // finished handshake nor a failure.
      EXPECT_TRUE(o.done) << (o.failure ? o.failure->to_string() : "timeout");
      EXPECT_TRUE(o.session->may_carry_application_data());
      continue;
    }
    // ASSERT rather than EXPECT because the next lines dereference the failure.
    ASSERT_TRUE(o.failure.has_value());
    EXPECT_EQ(o.failure->kind, TlsFailureKind::CertificateRejected) << o.failure->to_string();
    // cert_error is compared whole against the optional want, so an unset cert_error would also
    // fail this check.
    EXPECT_EQ(o.failure->cert_error, c.want) << o.failure->to_string();
    EXPECT_FALSE(o.session->may_carry_application_data());
  }
}

// The server accepts only TLS 1.2; the same pinned key is offered to two configurations that
// differ in the versions they allow.
TEST(TlsSession, VersionsAgainstATls12OnlyServer) {
  const uint16_t port = free_port();
  Child server(s_server_args(port, "selfsigned_expired", {"-www", "-tls1_2"}));
  wait_listening(port);
  // tls_config offers TLS 1.3 only.
  const auto strict = handshake(tls_config(CustomVerifier{std::make_shared<PinVerifier>(
                                               Certs::get().pin("selfsigned_expired"))})
                                    ->client,
                                "test.zq.example", port);
  ASSERT_TRUE(strict.failure.has_value());
  // The failure must not be a certificate rejection: the pin would accept this key, so the
  // handshake has to stop on version negotiation before any certificate check.
  EXPECT_NE(strict.failure->kind, TlsFailureKind::CertificateRejected);
  EXPECT_FALSE(strict.done);
  // The tcp road's configuration (1.2 and 1.3) negotiates 1.2.
  const auto road = handshake(pinned("selfsigned_expired", false, false), "test.zq.example", port);
  ASSERT_TRUE(road.done) << (road.failure ? road.failure->to_string() : "timeout");
  // A completed handshake through the configuration that allows both versions must report 1.2,
  // since the server refuses 1.3.
  EXPECT_EQ(road.session->version(), kTls12);
}

TEST(TlsSession, ApplicationDataBothWays) {
  const uint16_t port = free_port();
  Child server(s_server_args(port, "leaf", {"-www", "-alpn", "http/1.1"}));
  wait_listening(port);
  auto s =
      *TlsSession::create(tls_config(RootStore{anchors_of({"ca"})})->client, "test.zq.example");
  // Written before the handshake is done: held, then sent.
  const std::string req = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_TRUE(s->write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size())));
  int fd = connect_loopback(port);
  ASSERT_GE(fd, 0);
  std::string got;
  bool ended = false;
  // The done callback drains every decrypted byte; it returns false on WouldBlock or a read error
  // so pump keeps going (pump itself stops on a session failure), and `return ended = true` both
  // records the end and stops the pump.
  pump(*s, fd, [&] {
    uint8_t buf[4096];
    for (;;) {
      auto r = s->read(buf);
      if (!r || r->kind == TlsRead::Kind::WouldBlock) return false;
      if (r->kind == TlsRead::Kind::End) return ended = true;
      got.append(reinterpret_cast<char*>(buf), r->size);
    }
  });
  ::close(fd);
  EXPECT_TRUE(s->handshake_done());
  EXPECT_EQ(s->version(), kTls13);
  EXPECT_EQ(s->alpn(), "http/1.1");
  // rfind with position 0 only matches at the start, so this checks that the reply begins with the
  // status line.
  EXPECT_EQ(got.rfind("HTTP/1.0 200 ok", 0), 0u) << got.substr(0, 80);
}

// A server whose certificate is not DER at all: NSS cannot decode it before any verifier runs,
// and the session still reports a rejected certificate of bad encoding, under every trust.
TEST(TlsSession, CertificateThatDoesNotParse) {
  const uint16_t port = free_port();
  // The Python server sends a certificate that is not DER, so decoding fails before either
  // verifier runs.
  Child server({"/usr/bin/python3",
                std::string(ZQ_SOURCE_DIR) + "/tests/wire/tls_bad_cert_server.py",
                std::to_string(port)});
  wait_listening(port);
  const std::pair<const char*, SharedTlsClientConfig> cases[] = {
      {"pin", pinned("leaf", false, false)},
      {"web roots", client_tls_config({DefaultChoice{}, std::nullopt}, false)},
  };
  // Both configurations dial the same server, started once, on the same port.
  for (const auto& [name, config] : cases) {
    SCOPED_TRACE(name);
    const auto o = handshake(config, "test.zq.example", port);
    ASSERT_TRUE(o.failure.has_value());
    EXPECT_EQ(o.failure->kind, TlsFailureKind::CertificateRejected) << o.failure->to_string();
    EXPECT_EQ(o.failure->cert_error, CertError::BadEncoding) << o.failure->to_string();
  }
}

// After the handshake fails, feed, write and read must all return errors instead of touching the
// session further.
TEST(TlsSession, AFailedSessionRefusesFurtherInput) {
  const uint16_t port = free_port();
  Child server(s_server_args(port, "leaf", {"-www"}));
  wait_listening(port);
  auto o = handshake(tls_config(CustomVerifier{std::make_shared<NoAnchors>()})->client,
                     "test.zq.example", port);
  ASSERT_TRUE(o.failure.has_value());
  const uint8_t junk[] = {1, 2, 3};
  const auto fed = o.session->feed(junk);
  ASSERT_FALSE(fed.has_value());
  // feed reports the stored failure again rather than a new error, which the string comparison
  // shows.
  EXPECT_EQ(fed.error().to_string(), o.failure->to_string());
  EXPECT_FALSE(o.session->write(junk).has_value());
  uint8_t buf[16];
  EXPECT_FALSE(o.session->read(buf).has_value());
  // Pins the exact text, including the NSS error name in parentheses, that callers see for an
  // untrusted issuer.
  EXPECT_EQ(o.failure->to_string(),
            "certificate rejected: untrusted issuer (SEC_ERROR_UNTRUSTED_ISSUER)");
}

}  // namespace
}  // namespace zq::wire

namespace zq::wire {
namespace {

using namespace zq::wire::testing;

// A caller's own verifier sees what the server sent and when.
class RecordingVerifier final : public CertVerifier {
 public:
  // The fields are mutable because verify_server_cert is const; each one is filled by copying from
  // the ServerCertificate during the single handshake.
  mutable std::vector<uint8_t> end_entity;
  mutable std::vector<std::vector<uint8_t>> intermediates;
  mutable std::string server_name;
  mutable int64_t now = 0;
  tl::expected<void, CertError> verify_server_cert(const ServerCertificate& c) const override {
    end_entity.assign(c.end_entity.begin(), c.end_entity.end());
    for (auto i : c.intermediates) intermediates.emplace_back(i.begin(), i.end());
    server_name = std::string(c.server_name);
    now = c.now_unix_micros;
    return tl::unexpected(CertError::Expired);
  }
  std::string debug_string() const override { return "RecordingVerifier"; }
};

TEST(TlsSession, CustomVerifierSeesChainNameAndTimeAndDecides) {
  const uint16_t port = free_port();
  // -cert_chain makes the server send ca.pem after the leaf, which the verifier should see as the
  // one intermediate.
  Child server(s_server_args(port, "leaf", {"-www", "-cert_chain", Certs::get().path("ca.pem")}));
  wait_listening(port);
  auto v = std::make_shared<RecordingVerifier>();
  const auto o = handshake(tls_config(CustomVerifier{v})->client, "test.zq.example", port);
  ASSERT_TRUE(o.failure.has_value());
  EXPECT_EQ(o.failure->cert_error, CertError::Expired);  // the object's verdict, unchanged
  EXPECT_EQ(v->end_entity, Certs::get().der("leaf"));
  ASSERT_EQ(v->intermediates.size(), 1u);
  EXPECT_EQ(v->intermediates[0], Certs::get().der("ca"));
  EXPECT_EQ(v->server_name, "test.zq.example");
  const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The reported time is in microseconds since the epoch and must lie within 60 s of the test's
  // own clock.
  EXPECT_LT(std::abs(now - v->now), int64_t(60) * 1000000);
}

// TLS inside TLS: the inner session's records travel as the outer session's plaintext, through
// a TLS-terminating relay (stunnel) to the inner server.
TEST(TlsSession, SessionsNest) {
  const uint16_t inner_port = free_port(), outer_port = free_port();
  Child inner_server(s_server_args(inner_port, "leaf", {"-www"}));
  const std::string conf = Certs::get().path("stunnel.conf");
  {
    // The ofstream closes at the end of the block, so the whole file is written before stunnel4
    // starts and reads it.
    std::ofstream f(conf);
    f << "foreground = yes\npid =\n[relay]\naccept = 127.0.0.1:" << outer_port
      << "\nconnect = 127.0.0.1:" << inner_port
      << "\ncert = " << Certs::get().path("selfsigned_expired.pem")
      << "\nkey = " << Certs::get().path("selfsigned_expired.key") << "\n";
  }
  Child relay({"stunnel4", conf});
  wait_listening(inner_port);
  wait_listening(outer_port);

  // The outer session pins the relay's self-signed key, so the name "relay.example" and the
  // certificate's expiry do not stop it.
  auto outer = *TlsSession::create(pinned("selfsigned_expired", false, false), "relay.example");
  auto inner =
      *TlsSession::create(tls_config(RootStore{anchors_of({"ca"})})->client, "test.zq.example");
  const std::string req = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_TRUE(inner->write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size())));
  int fd = connect_loopback(outer_port);
  ASSERT_GE(fd, 0);
  std::string got;
  // pump drives only the outer session over the socket; the callback moves bytes between the two
  // sessions and decides when to stop.
  pump(*outer, fd, [&] {
    // Inner records can only travel as outer plaintext, so nothing moves until the outer handshake
    // is done.
    if (!outer->handshake_done()) return false;
    if (inner->has_output()) (void)outer->write(inner->take_output());
    uint8_t buf[8192];
    // Every decrypted outer record is inner ciphertext; the loop ends on WouldBlock, End or an
    // error.
    for (;;) {
      auto r = outer->read(buf);
      if (!r || r->kind != TlsRead::Kind::Data) break;
      (void)inner->feed(std::span<const uint8_t>(buf, r->size));
    }
    // Feeding can make the inner session produce its next handshake flight, which must go out in
    // the same pass.
    if (inner->has_output()) (void)outer->write(inner->take_output());
    for (;;) {
      auto r = inner->read(buf);
      // With no inner data yet, the pump stops only if the inner session has failed; an End from
      // the inner server means the reply is complete.
      if (!r || r->kind == TlsRead::Kind::WouldBlock) return inner->failure().has_value();
      if (r->kind == TlsRead::Kind::End) return true;
      got.append(reinterpret_cast<char*>(buf), r->size);
    }
  });
  ::close(fd);
  ASSERT_TRUE(inner->handshake_done()) << (inner->failure() ? inner->failure()->to_string() : "");
  EXPECT_EQ(inner->version(), kTls13);
  EXPECT_EQ(got.rfind("HTTP/1.0 200 ok", 0), 0u) << got.substr(0, 80);
}

}  // namespace
}  // namespace zq::wire
