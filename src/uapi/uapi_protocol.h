// The server side of the UAPI line protocol on one accepted connection: read the request, hand
// it to the device's handlers, write "errno=<n>\n\n" and let the caller close.
//
// A request is read whole before any handler runs: a "set" must never hold the device
// exclusively while it waits on a slow or silent client. The device's UAPI thread feeds a
// RequestReader as bytes arrive; the blocking readers below serve an inherited stream and tests.
// Reading is bounded by a total size, a line size, a wait per read and a total time; a request that
// breaks any bound, or a read that fails, is answered with errno 5 and changes nothing.
//
// Framing: the first line (its "\n" removed; a line that ends at end of input is taken whole) is
// exactly "get=1" or "set=1", anything else is errno 5. A "get" is answered at once (the client
// may still be sending its empty line). A "set" collects its lines up to an empty line or the end
// of input; the lines then go to the set handler, which applies them one at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zq::uapi {

inline constexpr uint32_t kErrnoOk = 0;
inline constexpr uint32_t kErrnoIo = 5;          // EIO: unrecognised or unreadable request
inline constexpr uint32_t kErrnoInvalid = 22;    // EINVAL: unknown key or bad value
inline constexpr uint32_t kErrnoProtocol = 71;   // EPROTO: a "set" line without "="
inline constexpr uint32_t kErrnoAddrInUse = 98;  // EADDRINUSE: rebind or mark failed

struct RequestLimits {
  size_t max_request_bytes = 8u << 20;         // a "set" of many thousand peers fits
  size_t max_line_bytes = 64u << 10;           // a key and the longest sensible value
  std::chrono::milliseconds read_wait{2000};   // longest wait for the next bytes
  std::chrono::milliseconds total_time{5000};  // longest time for the whole request
  size_t max_drain_bytes = 64u << 10;          // unread input discarded before closing
};

enum class RequestKind : uint8_t { Get, Set, Unknown };

// How reading a request ended.
enum class ReadEnd : uint8_t {
  Complete,  // "get=1" line read, or a "set" up to its empty line or the end of input
  Unknown,   // the first line is not a request this server knows
  Failed,    // a read error, a time-out or a bound broken before the request was whole
};

struct Request {
  RequestKind kind = RequestKind::Unknown;
  ReadEnd end = ReadEnd::Failed;
  // For a "set": its key=value lines in order, each without "\n", the ending empty line not
  // included.
  std::vector<std::string> lines;
};

// Cuts a request into lines as its bytes arrive and decides when it is whole. Scanning resumes
// where it stopped, so a request that arrives in many small pieces costs linear time. The bytes
// read are wiped when the reader goes (a "set" carries keys).
class RequestReader {
 public:
  explicit RequestReader(const RequestLimits& limits) : limits_(limits) {}
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Takes the next bytes; true once the request needs no more input (whole, broken or unknown).
  bool feed(std::string_view bytes);
  // The input ended: a last line without "\n" counts whole.
  void finish();
  // The input broke off (read error, time-out): the request fails unless it was already done.
  void broken();
  bool done() const { return done_; }
  Request take() { return std::move(request_); }

 private:
  bool fail();
  void take_line(std::string_view line, bool at_end = false);

  RequestLimits limits_;
  std::string buffer_;
  size_t line_start_ = 0;
  size_t scan_ = 0;
  bool have_first_ = false;
  bool done_ = false;
  Request request_;
};

// Splits bytes into protocol lines: each line is cut at "\n" (removed); what follows the last
// "\n" is a final line when the input ended there. Used on a buffer already read whole, and
// directly by tests and the fuzzer.
Request parse_request(std::string_view bytes, bool at_end_of_input, const RequestLimits& limits);

// The device's side of a request.
class RequestHandlers {
 public:
  virtual ~RequestHandlers() = default;
  // Appends the "get" dump lines (each "key=value\n").
  virtual void write_get(std::string& out) = 0;
  // Applies the lines of a "set" one at a time and returns the transaction's errno.
  virtual uint32_t apply_set(const std::vector<std::string>& lines) = 0;
};

// The reply text for a request: the dump for a "get", then "errno=<n>\n\n".
std::string answer_request(const Request& request, RequestHandlers& handlers);

// Reads one request from a connected stream socket under the limits. `exact` takes the bytes
// one at a time so that nothing after the request is consumed (a stream that carries several).
Request read_request(int fd, const RequestLimits& limits, bool exact = false);

// Serves one request on a connected stream socket: read, answer, write the reply (a write
// failure is ignored), shut the sending side and discard what the client still sent so that
// closing does not reset the connection under the client's read. The caller closes fd.
void serve_connection(int fd, RequestHandlers& handlers, const RequestLimits& limits = {});

// Serves one request on a stream that stays open between requests: reads exactly one request
// and answers it. End of stream counts as an empty request line (errno 5). Returns false when
// reading failed, which leaves the stream unusable.
bool serve_stream_request(int fd, RequestHandlers& handlers, const RequestLimits& limits = {});

}  // namespace zq::uapi
