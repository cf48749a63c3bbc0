/*
 * Reads and checks the shared map key, signs request texts with it, and talks to the session
 * host's map API on behalf of one vantage. MapClient holds the key, the vantage name, the
 * transport and an optional clock; the free functions here reach the private fields through its
 * friend MapAccess. map_request is the single way out: poll_suspects and post_reports build their
 * texts, hand them to it for signing and sending, then turn its status and body into results.
 * post_reports also decides what happens to the caller's queue, clearing it on success and
 * trimming it on failure.
 */
#include "tools/vantage_map.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <utility>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/os_error.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "crypto/crypto.h"
#include "service/api_route.h"
#include "service/reason_code.h"

namespace zq::tools {

// Friend of MapClient, so only code that names this struct can read the key or use the transport.
struct MapAccess {
  static const SecretBytes& key(const MapClient& c) { return c.key_; }
  static service::ServiceTransport& transport(MapClient& c) { return *c.transport_; }
  // With no clock given to the constructor (nullptr), the wall clock in milliseconds is used; the
  // result feeds the request deadline.
  static int64_t now_ms(const MapClient& c) {
    return c.now_ms_ ? c.now_ms_() : static_cast<int64_t>(unix_now_ms());
  }
};

namespace {

constexpr std::string_view kNotHex =
    "--map-key must be hex (the same text as the sess MAP_VANTAGE_KEYS entry)";

// ASCII hex only, either case; hex_decode runs only after every digit has passed this.
bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

tl::expected<SecretBytes, std::string> read_map_key(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return tl::make_unexpected(fmt::format("--map-key: {}", os_error_text(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return tl::make_unexpected(fmt::format("--map-key: {}", os_error_text(errno)));
  // Any group or other permission bit fails, even just execute; 0600 and 0400 pass, 0640 does not.
  if ((st.st_mode & 077) != 0)
    return tl::make_unexpected(
        std::string("--map-key must not be readable by group or others (chmod 600)"));
  if (!S_ISREG(st.st_mode))
    return tl::make_unexpected(std::string("--map-key: not a regular file"));
  // The text is key material as much as the bytes are: it lives in a wiped buffer throughout.
  SecretBytes text;
  size_t used = 0;
  // Whenever fewer than 4096 bytes are free, the buffer grows by 4096, so a read always has room
  // and a file of any size is read to the end.
  for (;;) {
    if (text.size() - used < 4096) text.resize(text.size() + 4096);
    const ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
    // A read cut short by a signal is retried; any other error ends the read with the errno text.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::make_unexpected(fmt::format("--map-key: {}", os_error_text(errno)));
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  // Only the bytes actually read are used, not the zeroed spare room; surrounding whitespace such
  // as a final newline is dropped, so "0a1B\n" gives the two bytes 0x0a 0x1b.
  const std::string_view digits =
      trim(std::string_view(reinterpret_cast<const char*>(text.data()), used));
  if (digits.empty()) return tl::make_unexpected(std::string("--map-key is empty"));
  // An odd count can't form whole bytes, so it fails with the same hex message as a bad digit.
  if (digits.size() % 2 != 0) return tl::make_unexpected(std::string(kNotHex));
  for (char c : digits)
    if (!is_hex_digit(c)) return tl::make_unexpected(std::string(kNotHex));
  auto bytes = hex_decode(digits);
  if (!bytes) return tl::make_unexpected(std::string("--map-key: not hex"));
  // The decoded bytes are copied into a SecretBytes and the plain vector is wiped, so no unwiped
  // copy of the key is left behind.
  SecretBytes key(*bytes);
  secure_wipe(bytes->data(), bytes->size());
  return key;
}

std::string map_signature(const SecretBytes& key, std::string_view text) {
  std::vector<uint8_t> mac =
      crypto::hmac(crypto::Sha::Sha256, key.span(),
                   {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  return hex_encode(mac);
}

// The power-of-two bucket of KiB received; 1 KiB is bucket 1. Example: 5,000 bytes is 4 whole KiB,
// bit_width(4) is 3, so the bucket is 1 + 2 = 3; 1,023 bytes gives 0.
uint8_t kib_bucket(uint64_t bytes_down) {
  if (bytes_down < 1024) return 0;
  return static_cast<uint8_t>(1 + (std::bit_width(bytes_down / 1024) - 1));
}

MapClient::MapClient(SecretBytes key, std::string vantage,
                     std::unique_ptr<service::ServiceTransport> transport,
                     std::function<int64_t()> now_ms)
    : key_(std::move(key)),
      vantage_(std::move(vantage)),
      transport_(std::move(transport)),
      now_ms_(std::move(now_ms)) {}

// The signature covers `signed_text`, not the whole request, so callers pick what the server must
// recompute: the query for GET, the exact body for POST.
tl::expected<MapAnswer, std::string> map_request(MapClient& client, std::string_view method,
                                                 std::string path, std::string body,
                                                 std::string_view signed_text) {
  service::ApiRequest req;
  req.method = std::string(method);
  req.host = std::string(service::service_host(service::HostRole::Sess).host);
  req.path = std::move(path);
  req.headers.emplace_back("X-Map-Sig", map_signature(MapAccess::key(client), signed_text));
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  // The deadline is absolute: the client's clock now plus 15,000 ms.
  auto res = MapAccess::transport(client).exchange(req, MapAccess::now_ms(client) + kMapDeadlineMs);
  // Only transport failures arrive here; an HTTP error status still counts as an answer and is
  // judged by the caller.
  if (!res) return tl::make_unexpected(std::string(service::reason_code_str(res.error())));
  return MapAnswer{res->status, std::move(res->body)};
}

tl::expected<std::vector<std::string>, std::string> suspects_of(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return tl::make_unexpected(std::string("not JSON"));
  // A document that is not an object, or has no "nodes" array, is an error; an empty array
  // succeeds with no suspects.
  const json::Json* nodes = doc->is_object() ? json::first_member(*doc, "nodes") : nullptr;
  if (nodes == nullptr || !nodes->is_array()) return tl::make_unexpected(std::string("no nodes"));
  std::vector<std::string> out;
  // Elements that are not strings are skipped without error.
  for (const json::Json& n : *nodes)
    if (n.is_string()) out.push_back(n.get<std::string>());
  return out;
}

tl::expected<std::vector<std::string>, std::string> poll_suspects(MapClient& client,
                                                                  int64_t minute) {
  // The query text is signed exactly as it is sent, e.g. "vantage=v1&minute=28000000", so the
  // parameter order and the formatting of minute must match on both sides.
  const std::string query = fmt::format("vantage={}&minute={}", client.vantage(), minute);
  auto res = map_request(client, "GET", fmt::format("/v1/map/suspects?{}", query), {}, query);
  if (!res) return tl::make_unexpected(fmt::format("map/suspects: {}", res.error()));
  if (res->status < 200 || res->status > 299)
    return tl::make_unexpected(fmt::format("map/suspects: HTTP {}", res->status));
  auto nodes = suspects_of(res->body);
  if (!nodes) return tl::make_unexpected(fmt::format("map/suspects: {}", nodes.error()));
  return nodes;
}

std::string report_body(std::string_view vantage, int64_t minute,
                        const std::deque<ReportItem>& items) {
  // Items keep queue order, oldest first.
  json::Json list = json::Json::array();
  for (const ReportItem& item : items) {
    json::Json o = json::Json::object();
    o["node"] = item.node;
    o["road"] = item.road;
    o["verdict"] = item.verdict;
    o["kib_bucket"] = item.kib_bucket;
    list.push_back(std::move(o));
  }
  json::Json body = json::Json::object();
  body["vantage"] = std::string(vantage);
  body["minute"] = minute;
  body["items"] = std::move(list);
  return json::dump_line(body);
}

void bound_report_queue(std::deque<ReportItem>& queue) {
  while (queue.size() > kMapQueueLimit) queue.pop_front();
}

// `minute` goes into the body and so into what is signed.
tl::expected<void, std::string> post_reports(MapClient& client, int64_t minute,
                                             std::deque<ReportItem>& queue) {
  if (queue.empty()) return {};
  std::string body = report_body(client.vantage(), minute, queue);
  // The body is moved into the request, so a copy is kept for the signature; both hold the same
  // bytes.
  const std::string signed_text = body;
  auto res = map_request(client, "POST", "/v1/map/obs", std::move(body), signed_text);
  std::string error;
  if (!res)
    error = fmt::format("map/obs: {}", res.error());
  else if (res->status < 200 || res->status > 299)
    error = fmt::format("map/obs: HTTP {}", res->status);
  // Only a transport answer with a 2xx status clears the queue; anything else keeps the items so
  // the next call posts them again.
  if (error.empty()) {
    queue.clear();
    return {};
  }
  // On failure the oldest items beyond the limit are dropped, so the next body still fits the
  // host's cap.
  bound_report_queue(queue);
  return tl::make_unexpected(std::move(error));
}

}  // namespace zq::tools
