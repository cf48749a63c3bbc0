// zq-fuzz: agent
// A request to the status page as a byte stream fed to the page's request in chunks (the first
// byte sets their size), as the local server feeds what a connection sends: the reader must
// neither crash nor hang, and whatever it answers is one whole HTTP/1.1 answer with a status code
// the server uses.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "agent/portal.h"

namespace {

// The state folder, made once per process and removed at its exit (a plain array outlives every
// destructor).
char g_portal_dir[64];

const zq::LocalService& page_service() {
  static const zq::LocalService* s = [] {
    auto c = std::make_shared<zq::agent::PortalContext>();
    c->status = std::make_shared<zq::agent::StatusRecord>();
    std::snprintf(g_portal_dir, sizeof g_portal_dir, "/tmp/zq-fuzz-portal-XXXXXX");
    if (::mkdtemp(g_portal_dir)) {
      c->state_dir = g_portal_dir;
      std::atexit([] { std::filesystem::remove_all(g_portal_dir); });
    } else {
      c->state_dir = "/nonexistent";
    }
    c->status->facts.rows = {{"fra", "Frankfurt", "DE", "free", true}};
    c->status->facts.page_url = "http://192.168.88.1:8080/";
    c->read_wait = std::chrono::milliseconds(200);
    c->request_deadline = std::chrono::milliseconds(500);
    return new zq::LocalService(zq::agent::portal_service(std::move(c)));
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::unique_ptr<zq::LocalRequest> request = page_service().begin();
  bool whole = false;
  while (!rest.empty() && !whole) {
    const size_t k = std::min(step, rest.size());
    whole = request->feed(rest.substr(0, k));
    rest.remove_prefix(k);
  }
  if (!whole) request->end(/*at_end=*/true);
  const zq::LocalAnswer reply = page_service().answer(*request);
  if (!reply.reply) std::abort();  // the page always answers at once
  const std::string& answer = *reply.reply;
  if (answer.empty()) return 0;
  if (answer.compare(0, 9, "HTTP/1.1 ") != 0 || answer.size() < 13 || answer[12] != ' ')
    std::abort();
  int code = std::atoi(answer.substr(9, 3).c_str());
  switch (code) {
    case 200:
    case 400:
    case 403:
    case 404:
    case 409:
    case 413:
    case 415:
    case 421:
    case 500:
      break;
    default:
      std::abort();
  }
  size_t head_end = answer.find("\r\n\r\n");
  if (head_end == std::string::npos) std::abort();
  size_t cl = answer.find("Content-Length: ");
  if (cl == std::string::npos || cl > head_end) std::abort();
  if (std::strtoull(answer.c_str() + cl + 16, nullptr, 10) != answer.size() - head_end - 4)
    std::abort();
  return 0;
}
