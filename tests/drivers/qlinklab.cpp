// qlinklab: a tunnel brought up from a configuration file as `zq run` brings it up, with the
// carrier runtime started for one hop document, for the end-to-end carrier tests and the carrier
// benchmark. Never installed.
//
//   qlinklab --iface NAME --config FILE --hop FILE [--ticket-file FILE] [--ticket-key-file FILE]
//            [--header "NAME: VALUE"] [--ca-der FILE] [--transports] [--network LABEL]
//            [--threads N]
//
// The ticket file holds the ticket's text, the ticket key file the key's 32 bytes as 64 hex
// digits; both are read into wiped buffers and never logged or echoed. --ca-der names a DER
// certificate that becomes the only anchor of the cdn roads' TLS (the agent's configuration, a
// test anchor in place of the web roots): this trust exists in this tool alone. --network presets
// the network key (fnv1a64 of the label); --transports sets the transports flag.
//
// SIGTERM or SIGINT stops the device's workers; the runtime is then stopped, the process's
// thread and descriptor counts are logged beside the ones taken before the runtime started, and
// the device is closed. Threads are counted without the device's event-loop workers, which the
// signal itself ends, and descriptors without the device's UAPI listening socket, which closes
// with them. A closed carrier leg's pump ends on its own at its next turn (at most its
// read time-out later), so the counts taken after the stop are the first to match the earlier
// ones within kSettle, or the last taken.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/fnv1a64.h"
#include "base/json.h"
#include "base/log.h"
#include "base/secret.h"
#include "carrier/host_hooks.h"
#include "carrier/qlink_runtime.h"
#include "cli/config_file.h"
#include "cli/config_to_uapi.h"
#include "cli/dispatch.h"
#include "cli/iface_setup.h"
#include "cli/setconf.h"
#include "cli/tunnel_mtu.h"
#include "device/device_handle.h"
#include "device/handler_install.h"
#include "device/record/device.h"
#include "engine_host/system_lane.h"
#include "engine_host/tcp_socket.h"
#include "strategy/book_line.h"
#include "uapi/uapi_server.h"
#include "wire/tls_config.h"

namespace {

using zq::IoError;
using zq::IoErrorKind;
using zq::SocketAddr;

constexpr const char* kTarget = "qlinklab";
constexpr int64_t kResolveTimeoutMs = 12'000;
constexpr auto kSettle = std::chrono::seconds(3);

struct Args {
  std::string iface, config, hop;
  std::optional<std::string> ticket_file, ticket_key_file, header, ca_der, network;
  bool transports = false;
  uint64_t threads = 1;
};

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "qlinklab: %s\n", text.c_str());
  std::exit(1);
}

Args parse_args(int argc, char** argv) {
  Args a;
  std::map<std::string, std::optional<std::string>*> optional{
      {"--ticket-file", &a.ticket_file},
      {"--ticket-key-file", &a.ticket_key_file},
      {"--header", &a.header},
      {"--ca-der", &a.ca_der},
      {"--network", &a.network}};
  std::map<std::string, std::string*> required{
      {"--iface", &a.iface}, {"--config", &a.config}, {"--hop", &a.hop}};
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--transports") {
      a.transports = true;
      continue;
    }
    if (i + 1 >= argc) fail("missing value after " + word);
    const std::string value = argv[++i];
    if (auto r = required.find(word); r != required.end()) {
      *r->second = value;
    } else if (auto o = optional.find(word); o != optional.end()) {
      *o->second = value;
    } else if (word == "--threads") {
      a.threads = std::strtoull(value.c_str(), nullptr, 10);
      if (a.threads == 0 || a.threads > 64) fail("--threads wants 1 to 64");
    } else {
      fail("unknown option " + word);
    }
  }
  for (const auto& [name, value] : required)
    if (value->empty()) fail(name + " is required");
  return a;
}

// A credential file's bytes in a wiped buffer, a trailing newline dropped. Errors name the file
// and the system's reason, never the contents.
zq::SecretBytes read_secret_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open " + path + ": " + std::strerror(errno));
  zq::SecretBytes out(4096);
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      fail("cannot read " + path + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got == out.size()) fail(path + " is longer than a ticket can be");
  while (got > 0 && (out.data()[got - 1] == '\n' || out.data()[got - 1] == '\r')) --got;
  return zq::SecretBytes(std::span<const uint8_t>(out.data(), got));
}

std::string read_file_or_fail(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t count_threads() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("quor-quantum-ev", 0) == 0) continue;
    ++n;
  }
  ::closedir(d);
  return n;
}

// The descriptor link ("socket:[inode]") of the socket listening at `path`, from the namespace's
// table of Unix sockets; empty when none listens there.
std::string listening_socket_link(const std::string& path) {
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, bound;
    if (fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> bound &&
        bound == path)
      return "socket:[" + inode + "]";
  }
  return {};
}

// Open descriptors other than `skip` (a descriptor link) and the directory stream's own.
size_t count_fds(const std::string& skip) {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  const int own = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
    char link[128];
    const ssize_t len =
        ::readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), link, sizeof link);
    if (!skip.empty() && len == static_cast<ssize_t>(skip.size()) &&
        std::string_view(link, static_cast<size_t>(len)) == skip)
      continue;
    ++n;
  }
  ::closedir(d);
  return n;
}

struct Counts {
  size_t threads, fds;
  bool operator==(const Counts&) const = default;
};
// `listener`: the device's UAPI listening socket, as listening_socket_link gives it.
Counts process_counts(const std::string& listener) {
  return {count_threads(), count_fds(listener)};
}

Counts settled_counts(const Counts& before, const std::string& listener) {
  const auto until = std::chrono::steady_clock::now() + kSettle;
  Counts now = process_counts(listener);
  while (!(now == before) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = process_counts(listener);
  }
  return now;
}

// The engine host's connect, unmarked: each address in order, the first connection wins.
zq::carrier::TcpConnectHook unmarked_tcp_connect() {
  return [](const std::vector<SocketAddr>& addresses,
            std::chrono::milliseconds timeout) -> tl::expected<zq::UniqueFd, IoError> {
    if (addresses.empty()) return tl::make_unexpected(IoError{IoErrorKind::Other, "no addresses"});
    IoError last;
    for (const SocketAddr& a : addresses) {
      auto fd = zq::engine_host::open_tcp_socket(0, a, timeout.count());
      if (fd) return fd;
      last = fd.error();
    }
    return tl::make_unexpected(last);
  };
}

zq::carrier::ResolveHook unmarked_resolve() {
  return [](const std::string& host, uint16_t port) {
    return zq::engine_host::resolve_with_timeout(0, host, port, kResolveTimeoutMs);
  };
}

zq::carrier::RoadDialOptions dial_options(const Args& a) {
  zq::carrier::RoadDialOptions d;
  zq::wire::TlsTrust trust = zq::wire::DefaultRoots{};
  if (a.ca_der) {
    const std::string der = read_file_or_fail(*a.ca_der);
    auto anchors = std::make_shared<zq::wire::DerAnchors>();
    anchors->emplace_back(der.begin(), der.end());
    trust = zq::wire::RootStore{std::move(anchors)};
  }
  d.tls = zq::wire::client_tls_config(zq::wire::tls_trust_verifier(trust), false);
  if (a.ticket_file) {
    const zq::SecretBytes t = read_secret_file(*a.ticket_file);
    d.ticket.emplace(std::string_view(reinterpret_cast<const char*>(t.data()), t.size()));
  }
  if (a.ticket_key_file) {
    const zq::SecretBytes text = read_secret_file(*a.ticket_key_file);
    auto key =
        zq::hex_decode(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    if (!key || key->size() != 32) fail(*a.ticket_key_file + " does not hold 64 hex digits");
    d.ticket_key.emplace(std::span<const uint8_t, 32>(key->data(), 32));
    zq::secure_wipe(key->data(), key->size());
  }
  if (a.header) {
    const size_t colon = a.header->find(':');
    if (colon == std::string::npos) fail("--header wants \"NAME: VALUE\"");
    std::string value = a.header->substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    d.extra_header = zq::carrier::ExtraHeader{a.header->substr(0, colon), zq::SecretText(value)};
  }
  d.tcp_connect_hook = unmarked_tcp_connect();
  d.resolve_hook = unmarked_resolve();
  return d;
}

// `zq run`'s bring-up: the device, the configuration over its own UAPI socket, MTU, addresses
// and routes.
zq::device::DeviceHandle bring_up(const Args& a) {
  auto text = zq::cli::read_config_text(a.config);
  if (!text) fail(text.error());
  auto parsed = zq::cli::parse_config(*text);
  zq::secure_wipe(text->data(), text->size());
  if (!parsed) fail("parsing " + a.config + ": " + parsed.error().to_string());
  zq::cli::TunnelConfig config = std::move(*parsed);

  zq::device::DeviceConfig dc;
  dc.threads = a.threads;
  dc.uapi = zq::uapi::make_uapi_server();
  dc.prepare = [](zq::device::Device& d) { return zq::device::install_data_path(d); };
  auto created = zq::device::device_handle_new(a.iface, std::move(dc));
  if (!created) fail("creating " + a.iface + ": " + created.error().debug());
  zq::device::DeviceHandle handle = std::move(*created);
  const auto close_and_fail = [&](const std::string& why) {
    zq::device::device_handle_close(handle);
    for (auto& t : handle.threads()) t.join();
    fail(why);
  };
  if (auto r = zq::cli::apply_config_over_uapi(a.iface, config); !r) close_and_fail(r.error());
  config.mtu = static_cast<uint16_t>(zq::cli::choose_tunnel_mtu(a.iface, config).mtu);
  if (auto r = zq::cli::assign_addresses(a.iface, config); !r) close_and_fail(r.error());
  zq::cli::install_routes(a.iface, config.peers);
  return handle;
}

}  // namespace

int main(int argc, char** argv) {
  zq::cli::prepare_process();
  zq::log::init(stdout, false, zq::log::Filter::from_environment());
  const Args args = parse_args(argc, argv);

  const std::string hop_text = read_file_or_fail(args.hop);
  auto hop = zq::json::parse(hop_text);
  if (!hop) fail("hop " + args.hop + ": " + hop.error());
  zq::carrier::QlinkOptions options;
  options.dial = dial_options(args);
  zq::carrier::set_transports_flag(args.transports);
  if (args.network) {
    const std::string& l = *args.network;
    zq::carrier::set_preset_network_key(
        zq::fnv1a64(std::span(reinterpret_cast<const uint8_t*>(l.data()), l.size())));
  }

  zq::device::DeviceHandle handle = bring_up(args);
  options.device = handle.device();
  options.io = &zq::device::kernel_io();
  ZQ_LOG(Info, kTarget, "quantum is up", {"iface", args.iface},
         {"port", zq::device::device_listen_port(*handle.device())});

  const auto& uapi = handle.device()->uapi_listener;
  const std::string listener = uapi ? listening_socket_link(uapi->path()) : std::string();
  const Counts before = process_counts(listener);
  auto runtime = zq::carrier::start_qlink_runtime(*hop, zq::strategy::BookLine{},
                                                  zq::unix_now_secs(), std::move(options), {});
  if (!runtime) {
    std::fprintf(stderr, "qlinklab: qlink: %s\n",
                 zq::carrier::qlink_start_error_debug(runtime.error()).c_str());
    zq::device::device_handle_close(handle);
    for (auto& t : handle.threads()) t.join();
    return 1;
  }
  ZQ_LOG(Info, kTarget, "runtime started", {"threads", before.threads}, {"fds", before.fds});

  for (auto& t : handle.threads()) t.join();
  zq::carrier::stop_qlink_runtime(std::move(*runtime));
  const Counts after = settled_counts(before, listener);
  ZQ_LOG(Info, kTarget, "runtime stopped", {"threads", after.threads}, {"fds", after.fds},
         {"threads_before", before.threads}, {"fds_before", before.fds});
  zq::device::device_handle_close(handle);
  return 0;
}
