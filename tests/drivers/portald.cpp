// portald: the status page server alone, for the end-to-end and browser checks of the page.
//
//   portald <state-dir> <port> <facts.json> [<refused interface>...]
//
// Serves on 0.0.0.0:<port>, refusing what arrives on the named interfaces as the agent refuses
// its tunnel's, with a status record taken from <facts.json>: "page_url", "tier",
// "linked", "pair_code", "pair_text", "pinned" and "location" as the record's facts, and
// "catalog", the path of a catalog document whose locations are published as the record's rows.
// The facts file is read again whenever it changes, so a test can change what the page shows.
// Prints "ready" once it listens; runs until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/catalog.h"
#include "agent/iface_refusal.h"
#include "agent/portal.h"
#include "base/file_read.h"
#include "base/json.h"
#include "service/catalog.h"

namespace {

using zq::agent::StatusRecord;

bool load_facts(const std::string& path, StatusRecord& record) {
  auto text = zq::read_whole_file(path);
  if (!text) return false;
  auto doc = zq::json::parse(*text);
  if (!doc || !doc->is_object()) return false;
  {
    std::lock_guard<std::mutex> lock(record.mu);
    auto& f = record.facts;
    f.page_url = zq::json::get_string(*doc, "page_url").value_or("");
    f.tier = zq::json::get_string(*doc, "tier").value_or("free");
    f.linked = zq::json::get_bool(*doc, "linked").value_or(false);
    f.pair_code = zq::json::get_string(*doc, "pair_code");
    f.pair_text = zq::json::get_string(*doc, "pair_text");
    f.pinned = zq::json::get_string(*doc, "pinned");
    f.location = zq::json::get_string(*doc, "location");
    f.smart = !f.location.has_value();
  }
  if (auto catalog_path = zq::json::get_string(*doc, "catalog")) {
    auto catalog_text = zq::read_whole_file(*catalog_path);
    if (!catalog_text) return false;
    auto catalog = zq::service::parse_catalog(*catalog_text);
    if (!catalog) return false;
    zq::agent::publish_catalog_rows(record, *catalog);
  }
  return true;
}

int64_t mtime_ns(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: portald <state-dir> <port> <facts.json> [<refused interface>...]\n", stderr);
    return 2;
  }
  const std::string facts_path = argv[3];
  auto ctx = std::make_shared<zq::agent::PortalContext>();
  ctx->status = std::make_shared<StatusRecord>();
  ctx->state_dir = argv[1];
  if (!load_facts(facts_path, *ctx->status)) {
    std::fprintf(stderr, "portald: cannot read %s\n", facts_path.c_str());
    return 1;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(argv[2])));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    std::perror("portald: listen");
    return 1;
  }
  // Without names nothing is refused (a name that names no interface is an error).
  if (const std::vector<std::string> refused(argv + 4, argv + argc); !refused.empty()) {
    if (auto attached = zq::agent::refuse_interfaces(fd, refused); !attached) {
      std::fprintf(stderr, "portald: %s\n", attached.error().c_str());
      return 1;
    }
  }
  zq::LocalServer server("zq-local", "zq::portal");
  if (!server.start()) {
    std::fputs("portald: cannot start the server\n", stderr);
    return 1;
  }
  server.listen(server.add_service(zq::agent::portal_service(ctx)), zq::UniqueFd(fd));
  std::puts("ready");
  std::fflush(stdout);
  int64_t seen = mtime_ns(facts_path);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int64_t now = mtime_ns(facts_path);
    if (now != seen && load_facts(facts_path, *ctx->status)) seen = now;
  }
}
