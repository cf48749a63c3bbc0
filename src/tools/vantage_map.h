// The vantage's map API: once a minute the nodes the session service suspects, and the outcome of
// every probe round since the last report. Both calls go to the session host and carry
// "X-Map-Sig", the lowercase hex HMAC-SHA-256 of the signed text under a key the vantage shares
// with the service.
//
// I/O contract: read_map_key reads one file; the three calls block on the transport until their
// deadline (the wall clock plus 15 s) and do nothing else. Errors come back as the text the
// vantage prints after "zq: vantage: ". The key never reaches a log or an error text.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "base/secret.h"
#include "service/transport.h"

namespace zq::tools {

inline constexpr int64_t kMapDeadlineMs = 15'000;
// The report queue keeps at most this many items, the newest; a full queue fits the session
// host's body cap.
inline constexpr size_t kMapQueueLimit = 512;

// The key of a --map-key file. The mode is checked on the opened descriptor before anything is
// read, so the file cannot be swapped between the check and the read. Errors, in this order:
// "--map-key must not be readable by group or others (chmod 600)", "--map-key: {}" (open, stat,
// read), "--map-key is empty", "--map-key must be hex (the same text as the sess
// MAP_VANTAGE_KEYS entry)".
tl::expected<SecretBytes, std::string> read_map_key(const std::string& path);

// The lowercase hex HMAC-SHA-256 of `text` under `key` (64 digits).
std::string map_signature(const SecretBytes& key, std::string_view text);

// One round's outcome as the map report carries it.
struct ReportItem {
  std::string node;
  std::string road;     // "udp" or "tcp"
  std::string verdict;  // the word the child printed
  uint8_t kib_bucket = 0;
  bool operator==(const ReportItem&) const = default;
};

// 0 below 1,024 bytes, else 1 + floor(log2(bytes / 1,024)).
uint8_t kib_bucket(uint64_t bytes_down);

class MapClient {
 public:
  MapClient(SecretBytes key, std::string vantage,
            std::unique_ptr<service::ServiceTransport> transport,
            std::function<int64_t()> now_ms = nullptr);
  const std::string& vantage() const { return vantage_; }

 private:
  friend struct MapAccess;
  SecretBytes key_;
  std::string vantage_;
  std::unique_ptr<service::ServiceTransport> transport_;
  std::function<int64_t()> now_ms_;
};

struct MapAnswer {
  uint16_t status = 0;
  std::string body;
};

// One request to the session host with "X-Map-Sig" over `signed_text` (and "Content-Type:
// application/json" when a body goes out). The error is the transport's reason text.
tl::expected<MapAnswer, std::string> map_request(MapClient& client, std::string_view method,
                                                 std::string path, std::string body,
                                                 std::string_view signed_text);

// GET /v1/map/suspects?vantage={}&minute={}: the string elements of the answer's "nodes".
// Errors: "map/suspects: {}" (transport), "map/suspects: HTTP {}", "map/suspects: not JSON",
// "map/suspects: no nodes".
tl::expected<std::vector<std::string>, std::string> poll_suspects(MapClient& client,
                                                                  int64_t minute);
// The suspects of an answer body; the error is the part after "map/suspects: ".
tl::expected<std::vector<std::string>, std::string> suspects_of(std::string_view body);

// The report body: {"vantage", "minute", "items": [{"node", "road", "verdict", "kib_bucket"}]}.
std::string report_body(std::string_view vantage, int64_t minute,
                        const std::deque<ReportItem>& items);

// One POST /v1/map/obs of every queued item; none when the queue is empty. Success empties the
// queue; a failure keeps only the newest kMapQueueLimit items. Errors: "map/obs: {}",
// "map/obs: HTTP {}".
tl::expected<void, std::string> post_reports(MapClient& client, int64_t minute,
                                             std::deque<ReportItem>& queue);

// Drops the oldest items beyond kMapQueueLimit.
void bound_report_queue(std::deque<ReportItem>& queue);

}  // namespace zq::tools
