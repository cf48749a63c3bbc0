// An independent TLS implementation for the wire connection's tests: OpenSSL sessions over
// memory BIOs, playing the proxy, the relay and the target in process. Keys and certificates
// are made at run time.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "wire/cert_verifier.h"
#include "wire/tls_config.h"

namespace zq::wire::test {

// One deleter type with an overload for each OpenSSL type serves all four unique_ptr aliases.
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
  void operator()(SSL_CTX* s) const { SSL_CTX_free(s); }
  void operator()(X509* s) const { X509_free(s); }
  void operator()(EVP_PKEY* s) const { EVP_PKEY_free(s); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;
using CtxPtr = std::unique_ptr<SSL_CTX, SslFree>;
using X509Ptr = std::unique_ptr<X509, SslFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, SslFree>;

inline std::string last_ssl_error() {
  // ERR_get_error takes the oldest queued error. The rest are cleared so a later failure does not
  // report a stale one.
  const unsigned long e = ERR_get_error();
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// A P-256 key and a certificate for `name` (DNS SAN, or IP SAN for an address), signed by
// `issuer` (self-signed when none).
struct Identity {
  KeyPtr key;
  X509Ptr cert;
};

inline Identity make_identity(const std::string& name, const Identity* issuer = nullptr,
                              bool ca = false) {
  Identity id;
  // EVP_EC_gen makes a fresh P-256 key on every call, so no two identities share a key.
  id.key.reset(EVP_EC_gen("P-256"));
  id.cert.reset(X509_new());
  X509* c = id.cert.get();
  // The value 2 means X.509 v3, the version that can carry extensions such as SAN and basic
  // constraints.
  X509_set_version(c, 2);
  // The counter is shared by all calls and bumped before use, so the first certificate gets serial
  // 2 and each later one the next number.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(c), ++serial);
  // Valid from one hour ago until one day ahead, so small clock differences between peers do not
  // make it not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400);
  X509_set_pubkey(c, id.key.get());
  X509_NAME* subject = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  // With no issuer, the issuer name is the certificate's own subject, making it self-signed.
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer->cert.get()) : subject);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // Extension values that refer to the issuer or the subject take them from this context: the
  // issuing certificate, or the certificate itself when self-signed.
  X509V3_set_ctx(&v3, issuer ? issuer->cert.get() : c, c, nullptr, nullptr, 0);
  const bool ip = name.find_first_not_of("0123456789.:") == std::string::npos;
  const std::string san = (ip ? "IP:" : "DNS:") + name;
  const auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    // X509_add_ext stores its own copy, so the built extension is freed right after it is appended
    // at the end (-1).
    X509_add_ext(c, ext, -1);
    X509_EXTENSION_free(ext);
  };
  // CA certificates get basic constraints and key usage but no SAN. Other certificates get only
  // the SAN.
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_subject_alt_name, san);
  }
  // Signed with the issuer's key, or with its own key when self-signed.
  X509_sign(c, issuer ? issuer->key.get() : id.key.get(), EVP_sha256());
  return id;
}

inline std::string to_pem(X509* cert) {
  // The PEM text is written into a memory BIO. It is copied out before BIO_free, because `data`
  // points into the BIO's own buffer.
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* data;
  const long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}
inline std::string to_pem(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  // The key is written unencrypted: no cipher and no passphrase.
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  const long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// One TLS session over two memory BIOs.
class MemSession {
 public:
  // in_ receives the peer's ciphertext and out_ collects what this session sends. All bytes move
  // through feed() and take_output().
  MemSession(SSL_CTX* ctx, bool server) : ssl_(SSL_new(ctx)) {
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    // Without this, an empty memory BIO reads as end of stream. With -1 it reads as "retry", so
    // OpenSSL reports WANT_READ while waiting for the peer.
    BIO_set_mem_eof_return(in_, -1);
    // SSL_set_bio hands both BIOs to the SSL object. They are freed with it, so the raw pointers
    // here are never freed separately.
    SSL_set_bio(ssl_.get(), in_, out_);
    if (server) {
      SSL_set_accept_state(ssl_.get());
    } else {
      SSL_set_connect_state(ssl_.get());
    }
  }
  SSL* ssl() { return ssl_.get(); }

  // Feeds ciphertext and advances; false when the session failed.
  bool feed(const uint8_t* data, size_t n) {
    // A zero-length feed writes nothing and only advances the session.
    if (n > 0) BIO_write(in_, data, static_cast<int>(n));
    return advance();
  }
  bool advance() {
    // A failure sticks: once failed_ is set, no further handshake or write is tried.
    if (failed_) return false;
    if (!SSL_is_init_finished(ssl_.get())) {
      const int r = SSL_do_handshake(ssl_.get());
      if (r != 1) {
        const int e = SSL_get_error(ssl_.get(), r);
        // WANT_READ and WANT_WRITE only mean the handshake needs more bytes from, or has bytes
        // for, the peer. They are not failures.
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
          error_ = last_ssl_error();
          failed_ = true;
          return false;
        }
      }
    }
    // Plaintext given before the handshake finished waits in pending_. It is written here in one
    // SSL_write once the session is up.
    if (SSL_is_init_finished(ssl_.get()) && !pending_.empty()) {
      const int w = SSL_write(ssl_.get(), pending_.data(), static_cast<int>(pending_.size()));
      if (w <= 0) {
        error_ = last_ssl_error();
        failed_ = true;
        return false;
      }
      pending_.clear();
    }
    return true;
  }
  bool take_output(std::vector<uint8_t>& out) {
    // Moves every byte OpenSSL has queued for the peer onto the end of `out`. It returns false
    // when nothing was queued, so callers can loop until the session is quiet.
    const size_t n = BIO_ctrl_pending(out_);
    if (n == 0) return false;
    const size_t at = out.size();
    out.resize(at + n);
    BIO_read(out_, out.data() + at, static_cast<int>(n));
    return true;
  }
  bool write(const uint8_t* data, size_t n) {
    if (failed_) return false;
    // Writing before the handshake is allowed. The bytes are queued and sent by advance() once it
    // completes.
    pending_.insert(pending_.end(), data, data + n);
    return advance();
  }
  // Reads one record's worth of plaintext: >0 bytes, 0 would-block, -1 end, -2 error.
  long read(uint8_t* buf, size_t cap) {
    if (failed_) return -2;
    // Until the handshake completes, a read only advances it, and returns 0 while more handshake
    // bytes are needed.
    if (!SSL_is_init_finished(ssl_.get())) {
      if (!advance()) return -2;
      if (!SSL_is_init_finished(ssl_.get())) return 0;
    }
    const int r = SSL_read(ssl_.get(), buf, static_cast<int>(cap));
    if (r > 0) return r;
    const int e = SSL_get_error(ssl_.get(), r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return 0;
    // SSL_ERROR_ZERO_RETURN is the peer's close_notify, reported as -1 (end) rather than as an
    // error.
    if (e == SSL_ERROR_ZERO_RETURN) return -1;
    error_ = last_ssl_error();
    failed_ = true;
    return -2;
  }
  std::string read_all() {
    std::string s;
    uint8_t buf[16384];
    long n;
    while ((n = read(buf, sizeof buf)) > 0) s.append(reinterpret_cast<char*>(buf), size_t(n));
    return s;
  }
  bool done() { return SSL_is_init_finished(ssl_.get()) != 0; }
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }

 private:
  SslPtr ssl_;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  std::vector<uint8_t> pending_;
  bool failed_ = false;
  std::string error_;
};

inline CtxPtr server_ctx(const Identity& id) {
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  // SSL_CTX_use_certificate and SSL_CTX_use_PrivateKey take their own references, so the context
  // does not depend on the Identity object staying alive.
  SSL_CTX_use_certificate(ctx.get(), id.cert.get());
  SSL_CTX_use_PrivateKey(ctx.get(), id.key.get());
  // No TLS 1.3 session tickets are sent, so clients under test get nothing to resume with.
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  return ctx;
}

// A server in process: holds its context and one session.
class MemServer {
 public:
  // Members are built in declaration order: id_ first, then ctx_ from it. The session is made last
  // from ctx_, so reordering the fields would break this constructor.
  explicit MemServer(const std::string& name) : id_(make_identity(name)), ctx_(server_ctx(id_)) {
    session_ = std::make_unique<MemSession>(ctx_.get(), true);
  }
  MemSession& s() { return *session_; }
  // The name the client asked for in its hello (empty for none).
  std::string sni() {
    // Null until the client hello has been processed, and also when the client sent no SNI. Both
    // give "".
    const char* n = SSL_get_servername(session_->ssl(), TLSEXT_NAMETYPE_host_name);
    return n ? n : "";
  }
  const Identity& identity() const { return id_; }

 private:
  Identity id_;
  CtxPtr ctx_;
  std::unique_ptr<MemSession> session_;
};

// Takes any server certificate and remembers the names it was asked about, so a test sees
// which name each layer's session checked (the in-process servers' keys are made per test).
class AcceptAnyVerifier final : public CertVerifier {
 public:
  tl::expected<void, CertError> verify_server_cert(const ServerCertificate& cert) const override {
    // Every check is recorded and accepted. `names` is a shared pointer, so this const method can
    // append, and a test holding a copy of the pointer can read the names after the verifier has
    // moved into a config.
    names->emplace_back(cert.server_name);
    return {};
  }
  std::string debug_string() const override { return "AcceptAnyVerifier"; }
  std::shared_ptr<std::vector<std::string>> names = std::make_shared<std::vector<std::string>>();
};

inline SharedTlsClientConfig accept_any_config(std::shared_ptr<const CertVerifier> v) {
  // The second option is left empty, and false permits TLS 1.2 as well as 1.3.
  return client_tls_config(TlsOptions{CustomChoice{std::move(v)}, std::nullopt}, false);
}

}  // namespace zq::wire::test
