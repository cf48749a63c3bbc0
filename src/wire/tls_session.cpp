// TlsSession on NSS. NSS reads and writes through a small NSPR layer of our own over two memory
// buffers: an empty inbound buffer is would-block, and everything NSS sends lands in the outbound
// buffer for the caller to write. The handshake is stepped until it would block.
#include "wire/tls_session.h"

#include <cert.h>
#include <nss.h>
#include <prerror.h>
#include <prio.h>
#include <secerr.h>
#include <ssl.h>
#include <sslerr.h>
#include <sslexp.h>
#include <sslproto.h>

#include <cstring>
#include <ctime>

#include "base/fatal.h"
#include "wire/nss_init.h"

namespace zq::wire {

namespace {

// Memory both directions of the NSS I/O layer read from and write to. `in` holds fed ciphertext,
// and `in_pos` counts how much of it NSS has already taken. `eof` turns an empty `in` into end of
// stream instead of would-block. `out` gathers every byte NSS sends until take_output swaps it
// away.
struct Buffers {
  std::vector<uint8_t> in;
  size_t in_pos = 0;
  bool eof = false;
  std::vector<uint8_t> out;
};

// The descriptor's secret is set in create to point at the owning Impl's buffers, so this cast
// holds for every descriptor built from layer_methods().
Buffers& buffers_of(PRFileDesc* fd) { return *reinterpret_cast<Buffers*>(fd->secret); }

// Copies at most `amount` bytes from the unread part of `in`. For example, with 10 bytes buffered,
// in_pos 4 and amount 100, it copies 6. With nothing left it returns 0 after feed_eof, or -1 with
// PR_WOULD_BLOCK_ERROR, which is how the handshake and PR_Read learn to wait for more input.
PRInt32 layer_recv(PRFileDesc* fd, void* buf, PRInt32 amount, PRIntn, PRIntervalTime) {
  Buffers& b = buffers_of(fd);
  const size_t avail = b.in.size() - b.in_pos;
  if (avail == 0) {
    if (b.eof) return 0;
    PR_SetError(PR_WOULD_BLOCK_ERROR, 0);
    return -1;
  }
  const size_t n = std::min(avail, size_t(amount));
  std::memcpy(buf, b.in.data() + b.in_pos, n);
  b.in_pos += n;
  // Once everything is consumed the vector is reset, so consumed bytes do not pile up ahead of the
  // next feed's append.
  if (b.in_pos == b.in.size()) {
    b.in.clear();
    b.in_pos = 0;
  }
  return PRInt32(n);
}

// Plain reads and writes go through the same code as recv and send, with no flags and no timeout.
PRInt32 layer_read(PRFileDesc* fd, void* buf, PRInt32 amount) {
  return layer_recv(fd, buf, amount, 0, PR_INTERVAL_NO_WAIT);
}

// Never blocks and never writes short: every byte is appended to `out` and the whole amount is
// reported sent, so NSS output waits only on the caller's take_output.
PRInt32 layer_send(PRFileDesc* fd, const void* buf, PRInt32 amount, PRIntn, PRIntervalTime) {
  auto* p = static_cast<const uint8_t*>(buf);
  buffers_of(fd).out.insert(buffers_of(fd).out.end(), p, p + amount);
  return amount;
}

PRInt32 layer_write(PRFileDesc* fd, const void* buf, PRInt32 amount) {
  return layer_send(fd, buf, amount, 0, PR_INTERVAL_NO_WAIT);
}

// The secret is cleared because the buffers are a member of Impl and live and die with it. Only
// the descriptor itself is handed to its destructor.
PRStatus layer_close(PRFileDesc* fd) {
  fd->secret = nullptr;  // the buffers belong to the session
  fd->dtor(fd);
  return PR_SUCCESS;
}

// NSS asks for the peer's address (for its session cache, which is off) and socket options.
PRStatus layer_name(PRFileDesc*, PRNetAddr* addr) {
  // Both the peer and local names get an all-zero IPv4 address, so NSS receives a well-formed
  // answer even though no socket exists.
  std::memset(addr, 0, sizeof(*addr));
  addr->inet.family = PR_AF_INET;
  return PR_SUCCESS;
}

// Reports the descriptor as non-blocking, matching the would-block answers of layer_recv. Every
// other option is answered with a zeroed value and success.
PRStatus layer_get_option(PRFileDesc*, PRSocketOptionData* data) {
  if (data->option == PR_SockOpt_Nonblocking) {
    data->value.non_blocking = PR_TRUE;
    return PR_SUCCESS;
  }
  std::memset(&data->value, 0, sizeof(data->value));
  return PR_SUCCESS;
}

// With no real socket, setting options and shutting down have nothing to do, so both succeed
// without action.
PRStatus layer_set_option(PRFileDesc*, const PRSocketOptionData*) { return PR_SUCCESS; }
PRStatus layer_shutdown(PRFileDesc*, PRIntn) { return PR_SUCCESS; }

// One identity for every session, created on first use and kept for the life of the process.
PRDescIdentity layer_identity() {
  static const PRDescIdentity id = PR_GetUniqueIdentity("zq-tls-memory");
  return id;
}

// Starts from NSPR's default methods so every entry not replaced keeps its default. The table is
// static because each stub refers to it by pointer for its whole life.
const PRIOMethods* layer_methods() {
  static const PRIOMethods methods = [] {
    PRIOMethods m = *PR_GetDefaultIOMethods();
    m.file_type = PR_DESC_SOCKET_TCP;
    m.recv = layer_recv;
    m.read = layer_read;
    m.send = layer_send;
    m.write = layer_write;
    m.close = layer_close;
    m.getpeername = layer_name;
    m.getsockname = layer_name;
    m.getsocketoption = layer_get_option;
    m.setsocketoption = layer_set_option;
    m.shutdown = layer_shutdown;
    return m;
  }();
  return &methods;
}

using SetEchFn = SECStatus (*)(PRFileDesc*, const PRUint8*, unsigned int);
using GetRetryFn = SECStatus (*)(PRFileDesc*, SECItem*);

// Uses NSPR's symbolic name when it has one; otherwise the text is "error " followed by the
// number.
std::string error_name(int32_t code) {
  const char* n = PR_ErrorToName(code);
  return n ? n : "error " + std::to_string(code);
}

// Turns the verifier's verdict into the NSS error the handshake fails with. The return after the
// switch covers values outside the enum.
PRErrorCode nss_code_for(CertError e) {
  switch (e) {
    case CertError::BadEncoding:
      return SEC_ERROR_BAD_DER;
    case CertError::ApplicationVerificationFailure:
      return SEC_ERROR_APPLICATION_CALLBACK_ERROR;
    case CertError::UntrustedIssuer:
      return SEC_ERROR_UNTRUSTED_ISSUER;
    case CertError::NameMismatch:
      return SSL_ERROR_BAD_CERT_DOMAIN;
    case CertError::Expired:
      return SEC_ERROR_EXPIRED_CERTIFICATE;
  }
  return SEC_ERROR_UNTRUSTED_ISSUER;
}

// Wall-clock time in microseconds. For example, 1 s and 500,000,000 ns give 1,000,000 + 500,000 =
// 1,500,000.
int64_t now_micros() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

// NSS holds raw pointers into this struct: the address of `buffers` as the layer's secret, and the
// struct itself as the certificate hook's argument. It therefore stays behind a unique_ptr so its
// address never changes. `pending_plain` holds writes made before the handshake ends. The ECH
// flags and `cert_error` are set by auth_certificate and read by fail_from_nss.
struct TlsSession::Impl {
  SharedTlsClientConfig config;
  std::string server_name;
  Buffers buffers;
  PRFileDesc* fd = nullptr;
  std::vector<uint8_t> pending_plain;
  std::optional<CertError> cert_error;
  bool ech_offered = false;
  bool ech_rejected_seen = false;
  bool outer_authenticated = false;
  bool auth_ran = false;
  GetRetryFn get_retry = nullptr;

  // Closing the SSL descriptor also closes the stub beneath it through layer_close. This runs in
  // the destructor body, before the buffers member is destroyed.
  ~Impl() {
    if (fd) PR_Close(fd);
  }
};

namespace {

// The certificate hook NSS calls during the handshake, with the session's Impl as `arg`. It
// gathers the server's certificates, first stapled OCSP response, current time and expected name
// for the configured verifier. On rejection it keeps the CertError for fail_from_nss and sets a
// matching NSS error, so the handshake fails with that code.
SECStatus auth_certificate(void* arg, PRFileDesc* fd, PRBool, PRBool) {
  auto* impl = static_cast<TlsSession::Impl*>(arg);
  impl->auth_ran = true;
  CERTCertificate* ee = SSL_PeerCertificate(fd);
  if (ee == nullptr) {
    impl->cert_error = CertError::BadEncoding;
    PORT_SetError(SEC_ERROR_BAD_DER);
    return SECFailure;
  }
  ServerCertificate input;
  input.end_entity = {ee->derCert.data, ee->derCert.len};
  CERTCertList* chain = SSL_PeerCertificateChain(fd);
  if (chain) {
    // The list's head is skipped because it is taken to be the end-entity certificate already
    // stored above; only the certificates after it become intermediates.
    bool first = true;
    for (CERTCertListNode* n = CERT_LIST_HEAD(chain); !CERT_LIST_END(n, chain);
         n = CERT_LIST_NEXT(n)) {
      if (!first) input.intermediates.emplace_back(n->cert->derCert.data, n->cert->derCert.len);
      first = false;
    }
  }
  if (const SECItemArray* ocsp = SSL_PeerStapledOCSPResponses(fd); ocsp && ocsp->len > 0) {
    input.ocsp_response = {ocsp->items[0].data, ocsp->items[0].len};
  }
  input.now_unix_micros = now_micros();
  input.server_name = impl->server_name;

  // A server that refused ECH answered with its outer identity: the certificate must be valid
  // for the configuration's public name, never for the inner name.
  bool ech_rejected = false;
  std::string public_name;
  if (impl->ech_offered) {
    SSLPreliminaryChannelInfo pre{};
    if (SSL_GetPreliminaryChannelInfo(fd, &pre, sizeof(pre)) == SECSuccess &&
        (pre.valuesSet & ssl_preinfo_ech) && !pre.echAccepted) {
      ech_rejected = true;
      public_name = pre.echPublicName ? pre.echPublicName : "";
      input.server_name = public_name;
    }
  }
  // Records, for fail_from_nss, whether this handshake met a server that refused ECH.
  impl->ech_rejected_seen = ech_rejected;

  // The spans in `input` point into the certificates' DER, so the list and the certificate are
  // destroyed only after the verifier has returned.
  const auto verdict = impl->config->verifier->verify_server_cert(input);
  if (chain) CERT_DestroyCertList(chain);
  CERT_DestroyCertificate(ee);
  if (!verdict) {
    impl->cert_error = verdict.error();
    PORT_SetError(nss_code_for(verdict.error()));
    return SECFailure;
  }
  // Only an outer certificate verified for the public name lets fail_from_nss hand out the
  // server's retry configurations.
  if (ech_rejected) impl->outer_authenticated = true;
  return SECSuccess;
}

}  // namespace

std::string_view to_string(TlsFailureKind k) {
  switch (k) {
    case TlsFailureKind::AlertReceived:
      return "alert received";
    case TlsFailureKind::CertificateRejected:
      return "certificate rejected";
    case TlsFailureKind::HandshakeFailed:
      return "handshake failed";
    case TlsFailureKind::Io:
      return "i/o";
  }
  // Reached only for a value outside the enum.
  return "handshake failed";
}

std::string TlsFailure::to_string() const {
  std::string s(wire::to_string(kind));
  if (cert_error) s += ": " + std::string(wire::to_string(*cert_error));
  s += " (" + name + ")";
  return s;
}

TlsSession::TlsSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsSession::~TlsSession() = default;

tl::expected<std::unique_ptr<TlsSession>, TlsFailure> TlsSession::create(
    SharedTlsClientConfig config, std::optional<std::string> server_name) {
  if (!config || !config->verifier) zq::fatal("TLS session without a configuration");
  // NSS must be initialised before any of the calls below.
  detail::ensure_nss();
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  impl->server_name = server_name.value_or("");
  const TlsClientConfig& c = *impl->config;

  // Reads PR_GetError when called, so it must run straight after the NSS call that failed. An
  // empty `why` falls back to the error's symbolic name.
  auto setup_failure = [](std::string why) {
    const int32_t code = PR_GetError();
    return tl::unexpected(TlsFailure{TlsFailureKind::HandshakeFailed, std::nullopt, code,
                                     why.empty() ? error_name(code) : std::move(why)});
  };

  PRFileDesc* stub = PR_CreateIOLayerStub(layer_identity(), layer_methods());
  if (stub == nullptr) return setup_failure("");
  stub->secret = reinterpret_cast<PRFilePrivate*>(&impl->buffers);
  // On success the SSL layer sits on top of the stub and impl->fd owns both, to be closed by
  // ~Impl. On failure the stub is still ours: the error is captured first, then the stub is
  // closed, so PR_Close cannot overwrite the code.
  PRFileDesc* fd = SSL_ImportFD(nullptr, stub);
  if (fd == nullptr) {
    const auto f = setup_failure("");
    PR_Close(stub);
    return f;
  }
  impl->fd = fd;
  const SSLVersionRange range{c.min_version, c.max_version};
  // One length-prefixed ALPN entry: the prefix 8 is the length of "http/1.1", and sizeof minus 1
  // drops the string's terminating NUL.
  static const unsigned char kAlpn[] = "\x08http/1.1";
  // The `&&` chain stops at the first call that fails, so setup_failure reports that call's error.
  // The session runs as a client with NSS's session cache, tickets, false start and 0-RTT all off.
  // It offers only http/1.1, limits versions to the configured range, and routes certificate
  // checks to auth_certificate.
  bool ok = SSL_OptionSet(fd, SSL_SECURITY, PR_TRUE) == SECSuccess &&
            SSL_OptionSet(fd, SSL_HANDSHAKE_AS_CLIENT, PR_TRUE) == SECSuccess &&
            SSL_OptionSet(fd, SSL_NO_CACHE, PR_TRUE) == SECSuccess &&
            SSL_OptionSet(fd, SSL_ENABLE_SESSION_TICKETS, PR_FALSE) == SECSuccess &&
            SSL_OptionSet(fd, SSL_ENABLE_FALSE_START, PR_FALSE) == SECSuccess &&
            SSL_OptionSet(fd, SSL_ENABLE_0RTT_DATA, PR_FALSE) == SECSuccess &&
            SSL_OptionSet(fd, SSL_ENABLE_ALPN, PR_TRUE) == SECSuccess &&
            SSL_VersionRangeSet(fd, &range) == SECSuccess &&
            SSL_SetNextProtoNego(fd, kAlpn, sizeof(kAlpn) - 1) == SECSuccess &&
            SSL_AuthCertificateHook(fd, auth_certificate, impl.get()) == SECSuccess;
  // The name is sent only when the configuration asks for it and one was given.
  if (ok && c.send_sni && !impl->server_name.empty()) {
    ok = SSL_SetURL(fd, impl->server_name.c_str()) == SECSuccess;
  }
  if (!ok) return setup_failure("");
  // Both ECH entry points are fetched by name from the experimental API. If either is missing, the
  // session fails to start rather than connect without ECH.
  if (c.ech) {
    auto set_ech = reinterpret_cast<SetEchFn>(SSL_GetExperimentalAPI("SSL_SetClientEchConfigs"));
    impl->get_retry =
        reinterpret_cast<GetRetryFn>(SSL_GetExperimentalAPI("SSL_GetEchRetryConfigs"));
    if (set_ech == nullptr || impl->get_retry == nullptr) {
      PR_SetError(SSL_ERROR_UNSUPPORTED_EXPERIMENTAL_API, 0);
      return setup_failure("ECH not supported by this TLS library");
    }
    const auto& list = c.ech->configs.list;
    if (set_ech(fd, list.data(), unsigned(list.size())) != SECSuccess) return setup_failure("");
    impl->ech_offered = true;
  }
  if (SSL_ResetHandshake(fd, PR_FALSE) != SECSuccess) return setup_failure("");

  // advance makes NSS write the ClientHello into buffers.out and then block waiting for the
  // ServerHello. If even that step fails, the new session is destroyed and its failure returned.
  std::unique_ptr<TlsSession> s(new TlsSession(std::move(impl)));
  s->advance();  // the ClientHello
  if (s->failure_) return tl::unexpected(*s->failure_);
  return s;
}

// NSS reports a certificate it cannot decode as bad DER, a bad certificate, a malformed
// Certificate message, or (from its decoder, between the ServerHello and the verifier) a library
// failure.
bool TlsSession::undecodable_certificate(int32_t code) const {
  // A library failure counts as a decoding failure only if the certificate hook never ran and the
  // cipher suite is already known, that is, after the ServerHello.
  if (code == SEC_ERROR_BAD_DER || code == SSL_ERROR_BAD_CERTIFICATE ||
      code == SSL_ERROR_RX_MALFORMED_CERTIFICATE) {
    return true;
  }
  if (code != SEC_ERROR_LIBRARY_FAILURE || impl_->auth_ran) return false;
  SSLPreliminaryChannelInfo pre{};
  return SSL_GetPreliminaryChannelInfo(impl_->fd, &pre, sizeof(pre)) == SECSuccess &&
         (pre.valuesSet & ssl_preinfo_cipher_suite);
}

// Classifies in order: a verifier rejection first, then a certificate NSS could not decode, then
// names ending in _ALERT as received alerts, then NSPR errors as I/O, and everything else as a
// handshake failure. With ECH offered it also settles ech_outcome_. The failure is stored last,
// and every public call checks it first.
void TlsSession::fail_from_nss(int32_t code) {
  TlsFailure f;
  f.code = code;
  f.name = error_name(code);
  if (impl_->cert_error) {
    f.kind = TlsFailureKind::CertificateRejected;
    f.cert_error = impl_->cert_error;
  } else if (undecodable_certificate(code)) {
    // NSS could not decode the server's certificate before any verifier saw it.
    f.kind = TlsFailureKind::CertificateRejected;
    f.cert_error = CertError::BadEncoding;
  } else if (f.name.starts_with("SSL_ERROR_") && f.name.ends_with("_ALERT")) {
    f.kind = TlsFailureKind::AlertReceived;
  } else if (f.name.starts_with("PR_")) {
    f.kind = TlsFailureKind::Io;
  } else {
    f.kind = TlsFailureKind::HandshakeFailed;
  }
  if (impl_->ech_offered) {
    if (code == SSL_ERROR_ECH_RETRY_WITH_ECH && impl_->outer_authenticated) {
      SECItem retry{siBuffer, nullptr, 0};
      // The retry data is freed with PR_FALSE because the SECItem itself lives on the stack; only
      // its data belongs to NSS.
      if (impl_->get_retry(impl_->fd, &retry) == SECSuccess && retry.len > 0) {
        ech_retry_.assign(retry.data, retry.data + retry.len);
        ech_outcome_ = EchOutcome::RejectedWithRetry;
      } else {
        ech_outcome_ = EchOutcome::RejectedWithoutRetry;
      }
      SECITEM_FreeItem(&retry, PR_FALSE);
    } else if (code == SSL_ERROR_ECH_RETRY_WITHOUT_ECH || impl_->ech_rejected_seen) {
      ech_outcome_ = EchOutcome::RejectedWithoutRetry;
    }
  }
  failure_ = std::move(f);
}

// Steps the handshake once per call until NSS blocks, then returns. On completion it records the
// ECH outcome and writes plaintext queued before the handshake ended. That write's result can be
// dropped because any failure is already kept in failure_.
void TlsSession::advance() {
  if (failure_ || handshake_done_) return;
  if (SSL_ForceHandshake(impl_->fd) != SECSuccess) {
    const PRErrorCode code = PR_GetError();
    if (code == PR_WOULD_BLOCK_ERROR) return;
    fail_from_nss(code);
    return;
  }
  handshake_done_ = true;
  if (impl_->ech_offered) {
    SSLChannelInfo info{};
    const bool accepted =
        SSL_GetChannelInfo(impl_->fd, &info, sizeof(info)) == SECSuccess && info.echAccepted;
    ech_outcome_ = accepted ? EchOutcome::Accepted : EchOutcome::RejectedWithoutRetry;
  }
  if (!impl_->pending_plain.empty()) {
    std::vector<uint8_t> pending;
    pending.swap(impl_->pending_plain);
    (void)write(pending);
  }
}

// After the handshake advance returns at once, so fed records stay buffered until read() pulls
// them through PR_Read.
tl::expected<void, TlsFailure> TlsSession::feed(std::span<const uint8_t> ciphertext) {
  if (failure_) return tl::unexpected(*failure_);
  auto& in = impl_->buffers.in;
  in.insert(in.end(), ciphertext.begin(), ciphertext.end());
  advance();
  if (failure_) return tl::unexpected(*failure_);
  return {};
}

// Mid-handshake, advance lets NSS see the end, and fail_from_nss classifies the error it reports.
// Afterwards, the next read gets End.
void TlsSession::feed_eof() {
  impl_->buffers.eof = true;
  if (!handshake_done_) advance();
}

std::vector<uint8_t> TlsSession::take_output() {
  std::vector<uint8_t> out;
  out.swap(impl_->buffers.out);
  return out;
}

bool TlsSession::has_output() const { return !impl_->buffers.out.empty(); }

// After the handshake, plaintext goes to PR_Write in pieces of at most 1,048,576 bytes (1 << 20).
// A 2,500,000-byte write is then offered as 1,048,576, 1,048,576 and 402,848 bytes. A return of
// zero or less ends the session.
tl::expected<void, TlsFailure> TlsSession::write(std::span<const uint8_t> plaintext) {
  if (failure_) return tl::unexpected(*failure_);
  if (!handshake_done_) {
    impl_->pending_plain.insert(impl_->pending_plain.end(), plaintext.begin(), plaintext.end());
    return {};
  }
  size_t done = 0;
  while (done < plaintext.size()) {
    const size_t chunk = std::min<size_t>(plaintext.size() - done, 1 << 20);
    const PRInt32 n = PR_Write(impl_->fd, plaintext.data() + done, PRInt32(chunk));
    if (n <= 0) {
      fail_from_nss(PR_GetError());
      return tl::unexpected(*failure_);
    }
    done += size_t(n);
  }
  return {};
}

// advance runs first so that fed bytes can finish the handshake within this same call. An empty
// buffer reports WouldBlock, because a zero-byte PR_Read would look like End. The size is capped
// at 1 << 30 so it fits in PRInt32.
tl::expected<TlsRead, TlsFailure> TlsSession::read(std::span<uint8_t> out) {
  if (failure_) return tl::unexpected(*failure_);
  advance();
  if (failure_) return tl::unexpected(*failure_);
  if (!handshake_done_) return TlsRead{TlsRead::Kind::WouldBlock, 0};
  if (out.empty()) return TlsRead{TlsRead::Kind::WouldBlock, 0};
  const PRInt32 n = PR_Read(impl_->fd, out.data(), PRInt32(std::min<size_t>(out.size(), 1 << 30)));
  if (n > 0) return TlsRead{TlsRead::Kind::Data, size_t(n)};
  if (n == 0) return TlsRead{TlsRead::Kind::End, 0};
  const PRErrorCode code = PR_GetError();
  if (code == PR_WOULD_BLOCK_ERROR) return TlsRead{TlsRead::Kind::WouldBlock, 0};
  fail_from_nss(code);
  return tl::unexpected(*failure_);
}

// close_notify is only sent on a completed, unfailed session; the record lands in buffers.out for
// take_output.
void TlsSession::close() {
  if (impl_->fd && handshake_done_ && !failure_) PR_Shutdown(impl_->fd, PR_SHUTDOWN_SEND);
}

std::optional<uint16_t> TlsSession::version() const {
  if (!handshake_done_) return std::nullopt;
  SSLChannelInfo info{};
  if (SSL_GetChannelInfo(impl_->fd, &info, sizeof(info)) != SECSuccess) return std::nullopt;
  return info.protocolVersion;
}

// ALPN protocol names are at most 255 bytes, so 256 bytes always suffice. A protocol is returned
// only when the server selected one.
std::optional<std::string> TlsSession::alpn() const {
  if (!handshake_done_) return std::nullopt;
  SSLNextProtoState state{};
  unsigned char buf[256];
  unsigned len = 0;
  if (SSL_GetNextProto(impl_->fd, &state, buf, &len, sizeof(buf)) != SECSuccess ||
      state != SSL_NEXT_PROTO_SELECTED) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<char*>(buf), len);
}

}  // namespace zq::wire
