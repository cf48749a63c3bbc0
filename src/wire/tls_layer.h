// What the wire connection needs of one TLS client session, and of the configuration that
// starts one. Sessions are sans-I/O: ciphertext goes in and out through memory, so one session
// can run inside another's plaintext (TLS inside TLS) with no special code. The program's TLS
// session type implements this; tests may put an independent implementation behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace zq::wire {

// The failure a session reports once; kept by the connection for its owner's report.
struct TlsLayerError {
  int code = 0;         // the TLS library's error number
  std::string name;     // its symbolic name
  std::string message;  // what went wrong, for a log line
};

// A TLS server name: a DNS name, or an IP literal (which sends no server name indication).
struct ServerName {
  std::string text;
  bool is_ip = false;
  friend bool operator==(const ServerName&, const ServerName&) = default;
};

class TlsLayer {
 public:
  virtual ~TlsLayer() = default;

  // Takes all of `ciphertext` (copying what it keeps before returning) and processes the
  // records that are complete. An error is the session's one failure.
  virtual tl::expected<void, TlsLayerError> feed(std::span<const uint8_t> ciphertext) = 0;
  // Appends the ciphertext the session wants sent to `out`; true when it appended any.
  virtual bool take_output(std::vector<uint8_t>& out) = 0;
  // Queues application data (before the handshake ends it waits inside the session).
  virtual tl::expected<void, TlsLayerError> write(std::span<const uint8_t> plaintext) = 0;

  enum class ReadStatus { Data, WouldBlock, End };
  struct ReadResult {
    ReadStatus status = ReadStatus::WouldBlock;
    size_t length = 0;
  };
  // Reads decrypted application data into `buffer`.
  virtual tl::expected<ReadResult, TlsLayerError> read(std::span<uint8_t> buffer) = 0;

  virtual bool handshake_done() const = 0;
  // True once application data written now would leave encrypted under the final keys.
  virtual bool may_carry_data() const = 0;
};

// A client configuration: starts sessions to a server name. Immutable and shared.
class TlsConnector {
 public:
  virtual ~TlsConnector() = default;
  virtual tl::expected<std::unique_ptr<TlsLayer>, TlsLayerError> start(
      const ServerName& name) const = 0;
};

using TlsConnectorRef = std::shared_ptr<const TlsConnector>;

}  // namespace zq::wire
