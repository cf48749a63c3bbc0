// zq-fuzz: agent
// The agent's side of the session engine's start record from outside files: the input is split
// at NUL bytes into session.rec, session.salt and session.hop.json. No crash; a record is read
// only from at most 1024 bytes and never lies more than a minute ahead; the fingerprint is 16
// hex digits over a salt file that then holds 32; the saved session's hop mark follows parse_hop.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "agent/exec.h"
#include "agent/session_files.h"
#include "agent/session_record.h"
#include "base/text.h"

namespace {

constexpr int64_t kNowMs = 1'800'000'000'000;
constexpr const char* kConf =
    "[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n"
    "Address = 100.80.0.2/32\n\n[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
    "AllowedIPs = 0.0.0.0/0\nEndpoint = 198.18.2.10:51820\n";

void put(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Made once per process and removed at its exit (a plain array outlives every destructor).
char g_dir[64];

const char* work_dir() {
  if (!g_dir[0]) {
    std::snprintf(g_dir, sizeof g_dir, "/tmp/zq-fuzz-start-XXXXXX");
    if (!::mkdtemp(g_dir)) std::abort();
    std::atexit([] { std::filesystem::remove_all(g_dir); });
  }
  return g_dir;
}

std::string_view next_part(std::string_view& rest) {
  const size_t nul = rest.find('\0');
  const std::string_view part = rest.substr(0, nul);
  rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zq::agent;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view rec = next_part(rest);
  const std::string_view salt = next_part(rest);
  const std::string_view hop = next_part(rest);
  const std::string dir = work_dir();
  put(dir + "/session.rec", rec);
  put(dir + "/session.salt", salt);
  put(dir + "/session.hop.json", hop);
  put(dir + "/session.conf", kConf);
  put(dir + "/boot_id", "6c7d1c7e-0b1f-4d5e-9a3c-2f1e0d9c8b7a\n");

  State state;
  state.session_expires = 1'800'003'600;
  SessionWorld world;
  AgentIo io = system_agent_io();
  io.state_dir = dir;
  ExecContext ctx{ExecOptions{"zqfuzz0", 0, std::nullopt, false, false}, state, world, io};
  ctx.now_ms = kNowMs;
  const StartRecord start = load_session_record(ctx, dir + "/boot_id");

  if (start.record && rec.size() > kSessionRecordMaxBytes) std::abort();
  if (start.record && start.record->at > kNowMs + kRecordAheadMs) std::abort();
  if (start.boot.size() != 16) std::abort();
  for (const char c : start.boot)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
  if (zq::trim(slurp(dir + "/session.salt")).size() != 32) std::abort();
  if (!start.adoptable) std::abort();
  if (start.adoptable->qlink != parse_hop(hop).has_value()) std::abort();
  if (start.improve != "{}") std::abort();
  return 0;
}
