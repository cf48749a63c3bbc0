// zq-bench: wire
// TlsSession in memory against an OpenSSL server over memory BIOs, beside OpenSSL's own client
// over memory BIOs doing the same work in the same run:
//   - full handshakes per second: TLS 1.3 pinned, TLS 1.3 with web PKI over a two-certificate
//     chain (leaf and CA sent, the CA as the anchor), TLS 1.2 pinned;
//   - bulk throughput of 16 KiB records from client to server (bytes_per_second);
//   - heap bytes per idle session after its handshake (the "heap_bytes" counter).
// Certificates are made fresh by the tests' tls_certs.py.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_paths.h"
#include "crypto/crypto.h"
#include "wire/der.h"
#include "wire/tls_config.h"
#include "wire/tls_session.h"

namespace {

using namespace zq::wire;

struct CertDir {
  std::string dir;
  // Runs tls_certs.py into a fresh temporary directory and aborts the whole run if the script
  // fails, so no benchmark starts without certificates. der() reads <stem>.der whole; a missing
  // file yields an empty vector.
  CertDir() {
    char tmpl[] = "/tmp/zq-bench-certs-XXXXXX";
    // mkdtemp replaces the XXXXXX in `tmpl` in place and returns it.
    dir = mkdtemp(tmpl);
    const std::string cmd = std::string("/usr/bin/python3 ") + zq_bench_source_dir() +
                            "/tests/wire/tls_certs.py " + dir;
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  ~CertDir() { std::filesystem::remove_all(dir); }
  std::string path(const std::string& f) const { return dir + "/" + f; }
  std::vector<uint8_t> der(const std::string& stem) const {
    std::ifstream in(path(stem + ".der"), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

const CertDir& certs() {
  // Function-local static: the certificates are generated on first use, shared by every benchmark
  // and removed at exit.
  static const CertDir c;
  return c;
}

// An OpenSSL server context with the leaf (and, for a chain, the CA behind it).
SSL_CTX* server_ctx(int max_version, bool chain) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_max_proto_version(ctx, max_version);
  SSL_CTX_use_certificate_file(ctx, certs().path("leaf.pem").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx, certs().path("leaf.key").c_str(), SSL_FILETYPE_PEM);
  if (chain) {
    BIO* b = BIO_new_file(certs().path("ca.pem").c_str(), "r");
    X509* ca = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    SSL_CTX_add_extra_chain_cert(ctx, ca);  // takes ownership
  }
  // No tickets and no session cache, so every handshake is a full one and no ticket messages
  // follow it.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // ALPN wire form: a length byte, then the name. The callback chooses http/1.1 whatever the
  // client offers. It points past the length byte and reports length 8.
  static const unsigned char alpn[] = "\x08http/1.1";
  SSL_CTX_set_alpn_select_cb(
      ctx,
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char*, unsigned,
         void*) {
        *out = alpn + 1;
        *outlen = 8;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
  return ctx;
}

struct Server {
  SSL* ssl;
  BIO* in;   // what the client sent
  BIO* out;  // what the server sends
  explicit Server(SSL_CTX* ctx)
      : ssl(SSL_new(ctx)), in(BIO_new(BIO_s_mem())), out(BIO_new(BIO_s_mem())) {
    // SSL_set_bio hands both memory BIOs to `ssl`, so the SSL_free in the destructor frees them
    // too.
    SSL_set_bio(ssl, in, out);
    SSL_set_accept_state(ssl);
  }
  ~Server() { SSL_free(ssl); }
  void give(const std::vector<uint8_t>& b) {
    if (!b.empty()) BIO_write(in, b.data(), int(b.size()));
  }
  std::vector<uint8_t> take() {
    // Drains everything pending in the output BIO with one read.
    std::vector<uint8_t> v(size_t(BIO_ctrl_pending(out)));
    if (!v.empty()) BIO_read(out, v.data(), int(v.size()));
    return v;
  }
};

// Each round passes the client's output to the server, advances the server's handshake and feeds
// the reply back. It stops after 20 rounds, on a client failure, or when the client rejects a
// reply. Once both sides report done, whatever the client still has queued goes to the server, so
// no handshake bytes are left behind.
bool handshake(TlsSession& c, Server& s) {
  for (int i = 0; i < 20 && !c.failure(); ++i) {
    s.give(c.take_output());
    SSL_do_handshake(s.ssl);
    const auto back = s.take();
    if (!back.empty() && !c.feed(back)) return false;
    if (c.handshake_done() && SSL_is_init_finished(s.ssl)) {
      s.give(c.take_output());
      return true;
    }
  }
  return false;
}

enum class Kind { Pinned13, WebPki13, Pinned12 };

// Web PKI trusts only the CA's DER as anchor. The pinned kinds pin the SHA-256 of the leaf's SPKI.
// The bool is true for Pinned13 and false for Pinned12.
SharedTlsClientConfig zq_config(Kind k) {
  if (k == Kind::WebPki13) {
    auto anchors = std::make_shared<DerAnchors>(DerAnchors{certs().der("ca")});
    return tls_config(RootStore{anchors})->client;
  }
  const Pin32 pin = zq::crypto::sha256(*certificate_spki(certs().der("leaf")));
  return client_tls_config({PinChoice{pin, ""}, std::nullopt}, k == Kind::Pinned13);
}

int max_version(Kind k) { return k == Kind::Pinned12 ? TLS1_2_VERSION : TLS1_3_VERSION; }

void ZqHandshake(benchmark::State& state, Kind k) {
  // The CA is sent only for web PKI, where the client builds the path to its anchor; the pinned
  // kinds send the leaf alone.
  SSL_CTX* ctx = server_ctx(max_version(k), k == Kind::WebPki13);
  const auto config = zq_config(k);
  // Server context and client config are built once. Each iteration makes a new server SSL and a
  // new TlsSession, so the time covers session setup plus a full handshake. items_per_second is
  // therefore handshakes per second.
  for (auto _ : state) {
    Server s(ctx);
    auto c = *TlsSession::create(config, "test.zq.example");
    if (!handshake(*c, s)) state.SkipWithError("handshake failed");
  }
  SSL_CTX_free(ctx);
  state.SetItemsProcessed(int64_t(state.iterations()));
}

// OpenSSL's client doing the same: verification against the CA for web PKI, none when pinned
// (a pin check is one hash, far below a handshake's cost).
void OpensslHandshake(benchmark::State& state, Kind k) {
  SSL_CTX* sctx = server_ctx(max_version(k), k == Kind::WebPki13);
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  // Minimum 1.3 for the two 1.3 kinds. Pinned12 allows 1.2, and the server's maximum of 1.2
  // settles the version.
  SSL_CTX_set_min_proto_version(
      cctx, k == Kind::Pinned13 || k == Kind::WebPki13 ? TLS1_3_VERSION : TLS1_2_VERSION);
  SSL_CTX_set_session_cache_mode(cctx, SSL_SESS_CACHE_OFF);
  if (k == Kind::WebPki13) {
    SSL_CTX_load_verify_locations(cctx, certs().path("ca.pem").c_str(), nullptr);
    SSL_CTX_set_verify(cctx, SSL_VERIFY_PEER, nullptr);
  }
  for (auto _ : state) {
    Server s(sctx);
    SSL* c = SSL_new(cctx);
    BIO* cin = BIO_new(BIO_s_mem());
    BIO* cout = BIO_new(BIO_s_mem());
    SSL_set_bio(c, cin, cout);
    SSL_set_connect_state(c);
    SSL_set_tlsext_host_name(c, "test.zq.example");
    // SNI and the hostname check use the same name given to TlsSession. The ALPN list matches the
    // name the server's callback chooses.
    SSL_set1_host(c, "test.zq.example");
    SSL_set_alpn_protos(c, reinterpret_cast<const unsigned char*>("\x08http/1.1"), 9);
    // The same shuttle as handshake(), with OpenSSL's client stepping through SSL_do_handshake. It
    // ends when both sides finish or after 20 rounds.
    for (int i = 0; i < 20; ++i) {
      SSL_do_handshake(c);
      std::vector<uint8_t> v(size_t(BIO_ctrl_pending(cout)));
      if (!v.empty()) BIO_read(cout, v.data(), int(v.size()));
      s.give(v);
      SSL_do_handshake(s.ssl);
      const auto back = s.take();
      if (!back.empty()) BIO_write(cin, back.data(), int(back.size()));
      if (SSL_is_init_finished(c) && SSL_is_init_finished(s.ssl)) break;
    }
    if (!SSL_is_init_finished(c)) state.SkipWithError("handshake failed");
    // Also frees cin and cout, which SSL_set_bio gave to `c`.
    SSL_free(c);
  }
  SSL_CTX_free(cctx);
  SSL_CTX_free(sctx);
  state.SetItemsProcessed(int64_t(state.iterations()));
}

constexpr size_t kRecord = 16384;

// The handshake happens once, before timing. Each iteration seals 16 KiB, hands the ciphertext
// over, and reads until the server has 16384 plaintext bytes or SSL_read stops returning data. The
// sink is twice the record size, so one read can take a whole record.
void ZqBulk(benchmark::State& state) {
  SSL_CTX* ctx = server_ctx(TLS1_3_VERSION, false);
  Server s(ctx);
  auto c = *TlsSession::create(zq_config(Kind::Pinned13), "test.zq.example");
  if (!handshake(*c, s)) state.SkipWithError("handshake failed");
  const std::vector<uint8_t> data(kRecord, 0x5a);
  std::vector<uint8_t> sink(kRecord * 2);
  for (auto _ : state) {
    (void)c->write(data);
    s.give(c->take_output());
    size_t got = 0;
    while (got < kRecord) {
      const int n = SSL_read(s.ssl, sink.data(), int(sink.size()));
      if (n <= 0) break;
      got += size_t(n);
    }
  }
  SSL_CTX_free(ctx);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRecord));
}

// Same work as ZqBulk with OpenSSL's client on its default client settings. `drain` empties the
// client's output BIO.
void OpensslBulk(benchmark::State& state) {
  SSL_CTX* sctx = server_ctx(TLS1_3_VERSION, false);
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  Server s(sctx);
  SSL* c = SSL_new(cctx);
  BIO* cin = BIO_new(BIO_s_mem());
  BIO* cout = BIO_new(BIO_s_mem());
  SSL_set_bio(c, cin, cout);
  SSL_set_connect_state(c);
  auto drain = [&] {
    std::vector<uint8_t> v(size_t(BIO_ctrl_pending(cout)));
    if (!v.empty()) BIO_read(cout, v.data(), int(v.size()));
    return v;
  };
  // Runs until both sides finish or 20 rounds pass; the outcome is not checked before the bulk
  // loop.
  for (int i = 0; i < 20 && !(SSL_is_init_finished(c) && SSL_is_init_finished(s.ssl)); ++i) {
    SSL_do_handshake(c);
    s.give(drain());
    SSL_do_handshake(s.ssl);
    const auto back = s.take();
    if (!back.empty()) BIO_write(cin, back.data(), int(back.size()));
  }
  const std::vector<uint8_t> data(kRecord, 0x5a);
  std::vector<uint8_t> sink(kRecord * 2);
  for (auto _ : state) {
    SSL_write(c, data.data(), int(data.size()));
    s.give(drain());
    size_t got = 0;
    while (got < kRecord) {
      const int n = SSL_read(s.ssl, sink.data(), int(sink.size()));
      if (n <= 0) break;
      got += size_t(n);
    }
  }
  SSL_free(c);
  SSL_CTX_free(cctx);
  SSL_CTX_free(sctx);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRecord));
}

// Heap held by one idle session after its handshake, averaged over 64 sessions.
void ZqIdleSessionHeap(benchmark::State& state) {
  SSL_CTX* ctx = server_ctx(TLS1_3_VERSION, false);
  const auto config = zq_config(Kind::Pinned13);
  constexpr int kSessions = 64;
  double per_session = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<Server>> servers;
    std::vector<std::unique_ptr<TlsSession>> sessions;
    for (int i = 0; i < kSessions; ++i) {
      servers.push_back(std::make_unique<Server>(ctx));
      auto c = *TlsSession::create(config, "test.zq.example");
      if (!handshake(*c, *servers.back())) state.SkipWithError("handshake failed");
      sessions.push_back(std::move(c));
    }
    // Measured with the servers gone: what the sessions alone hold, as their release shows.
    servers.clear();
    // uordblks is glibc's count of bytes in allocated blocks. The drop when the sessions are
    // freed, divided by 64, gives bytes per session. If the count did not drop, the result is
    // clamped to 0 instead of wrapping the unsigned difference. Only the last iteration's figure
    // is kept.
    const size_t with_sessions = mallinfo2().uordblks;
    sessions.clear();
    const size_t without = mallinfo2().uordblks;
    per_session = double(with_sessions > without ? with_sessions - without : 0) / kSessions;
  }
  SSL_CTX_free(ctx);
  state.counters["heap_bytes"] = per_session;
}

// Registered as ZqHandshake/tls13_pinned and so on, each zq run listed next to its OpenSSL
// counterpart.
BENCHMARK_CAPTURE(ZqHandshake, tls13_pinned, Kind::Pinned13);
BENCHMARK_CAPTURE(OpensslHandshake, tls13_pinned, Kind::Pinned13);
BENCHMARK_CAPTURE(ZqHandshake, tls13_webpki_chain2, Kind::WebPki13);
BENCHMARK_CAPTURE(OpensslHandshake, tls13_webpki_chain2, Kind::WebPki13);
BENCHMARK_CAPTURE(ZqHandshake, tls12_pinned, Kind::Pinned12);
BENCHMARK_CAPTURE(OpensslHandshake, tls12_pinned, Kind::Pinned12);
BENCHMARK(ZqBulk);
BENCHMARK(OpensslBulk);
// Fixed at three iterations, each doing 64 handshakes.
BENCHMARK(ZqIdleSessionHeap)->Iterations(3);

}  // namespace
