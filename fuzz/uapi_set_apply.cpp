// zq-fuzz: uapi
// A whole "set" request applied to a device, as the UAPI server applies it: read into
// operations, then applied under the writer gate to a device without sockets or TUN. Merging
// and applying run while the device is held, so their cost must stay in proportion to the
// request: under libFuzzer the target stops with a report when one input takes more CPU time
// than a budget linear in its size, which a parser-only target could never notice. The thread's
// CPU time rather than the clock's, so that a busy machine (the fuzz runs share one with the
// build and other tests) cannot make an input look slow. Replays of the
// committed corpus (the same object, linked with the replay driver) check only that every input
// is answered.
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "device/record/device.h"
#include "uapi/uapi_protocol.h"
#include "uapi/uapi_server.h"

namespace {
bool fuzzing = false;

std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}
}  // namespace

// libFuzzer calls this once before the first input; the replay driver never does.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing = true;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zq;
  static const bool quiet = [] {
    log::init(stderr, false, *log::Filter::parse("error"));
    return true;
  }();
  (void)quiet;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  uapi::RequestLimits limits;
  limits.max_line_bytes = 4096;
  limits.max_request_bytes = 1 << 20;
  // The request without its "set=1" line: the input is the lines themselves.
  const std::string text = "set=1\n" + std::string(bytes) + "\n\n";
  const uapi::Request request = uapi::parse_request(text, /*at_end_of_input=*/true, limits);
  if (request.kind != uapi::RequestKind::Set || request.end != uapi::ReadEnd::Complete) return 0;

  // Lines that bind, mark or rebind sockets are left out: the device here has none to change,
  // and a fuzzer must not open ports on the host.
  std::vector<std::string> lines;
  lines.reserve(request.lines.size());
  for (const auto& line : request.lines) {
    const std::string_view key = std::string_view(line).substr(0, line.find('='));
    if (key == "listen_port" || key == "mesh_listen_port" || key == "fwmark" || key == "roam" ||
        key == "ports")
      continue;
    lines.push_back(line);
  }
  auto device = std::make_shared<device::Device>("zqfuzz0", device::DeviceConfig{});
  uapi::UapiServer server;
  const auto start = thread_cpu_time();
  uint32_t err;
  {
    device::ReadSide r(device->lock);
    err = server.apply_set(*device, lines);
  }
  const auto took = thread_cpu_time() - start;
  if (err != 0 && err != 22 && err != 71 && err != 98 && err != 5) {
    std::fprintf(stderr, "unexpected answer errno=%u\n", err);
    std::abort();
  }
  // Generous per byte, so only work that grows faster than the request trips it.
  const auto budget = std::chrono::milliseconds(200) + std::chrono::microseconds(50) * size;
  if (fuzzing && took > budget) {
    std::fprintf(stderr, "set of %zu bytes took %lld ms of CPU time\n", size,
                 static_cast<long long>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    std::abort();
  }
  return 0;
}
