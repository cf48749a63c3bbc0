#include "cli/run.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/os_error.h"
#include "base/quote.h"
#include "base/secret.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "cli/config_file.h"
#include "cli/config_to_uapi.h"
#include "cli/iface_setup.h"
#include "cli/log_targets.h"
#include "cli/setconf.h"
#include "cli/stats_thread.h"
#include "cli/tunnel_mtu.h"
#include "device/device_handle.h"
#include "device/handler_install.h"
#include "tunnel/key_text.h"
#include "uapi/uapi_server.h"

namespace zq::cli {

namespace {

using Error = tl::unexpected<std::string>;

// Waits for a worker thread to end. A worker that dies by an escaped exception has already
// ended the process (std::terminate), which is how a thread that terminates unexpectedly stops
// it. Joining a thread that was already joined or never started does nothing.
void join_thread(device::WorkerThread& thread) {
  if (thread.joinable()) thread.join();
}

// The configuration text holds the private key: wiped when it goes out of scope.
struct WipedConfigText {
  std::string text;
  ~WipedConfigText() { secure_wipe(text.data(), text.size()); }
};

}  // namespace

std::string debug_quoted(std::string_view text) { return quote_text(text, QuoteStyle::Debug); }

HopResolver system_hop_resolver() {
  return [](const std::string& text) -> tl::expected<std::vector<SocketAddr>, std::string> {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return Error("invalid socket address");
    std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
      return Error(rc == EAI_SYSTEM ? std::string(os_error_text(errno))
                                    : std::string(::gai_strerror(rc)));
    }
    std::vector<SocketAddr> out;
    for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
      if (auto s = SocketAddr::from_sockaddr(a->ai_addr, a->ai_addrlen)) out.push_back(*s);
    }
    ::freeaddrinfo(res);
    return out;
  };
}

tl::expected<std::vector<device::ChainHop>, std::string> parse_hop_chain(
    std::string_view text, const HopResolver& resolver) {
  std::vector<device::ChainHop> hops;
  for (const std::string_view item : split_list(text)) {
    // key@position[@address]; anything after a third "@" is not looked at.
    std::string_view parts[3];
    size_t count = 0;
    size_t from = 0;
    while (count < 3) {
      const size_t at = item.find('@', from);
      if (at == std::string_view::npos) {
        parts[count++] = item.substr(from);
        break;
      }
      parts[count++] = item.substr(from, at - from);
      from = at + 1;
    }
    if (count < 2)
      return Error(fmt::format("hop {} needs @entry, @relay or @exit", debug_quoted(item)));

    auto key = tunnel::parse_key(parts[0]);
    if (!key) return Error(fmt::format("hop {}: bad key: {}", debug_quoted(item), key.error()));

    for (const auto& earlier : hops)
      if (earlier.public_key == *key)
        return Error(fmt::format("hop {}: named twice in the chain", debug_quoted(item)));

    device::ChainHop hop;
    hop.public_key = *key;
    if (parts[1] == "entry") {
      hop.role = device::ChainHop::Entry;
    } else if (parts[1] == "relay") {
      hop.role = device::ChainHop::Relay;
    } else if (parts[1] == "exit") {
      hop.role = device::ChainHop::Exit;
    } else {
      return Error(
          fmt::format("hop {}: unknown position {}", debug_quoted(item), debug_quoted(parts[1])));
    }

    if (count == 3) {
      const std::string address(parts[2]);
      if (auto direct = SocketAddr::parse(address)) {
        hop.endpoint = *direct;
      } else {
        auto found = resolver(address);
        if (!found) return Error(fmt::format("resolving {}: {}", address, found.error()));
        if (found->empty()) return Error(fmt::format("{} resolved to nothing", address));
        hop.endpoint = found->front();
      }
    }
    hops.push_back(hop);
  }
  return hops;
}

tl::expected<std::vector<device::ChainHop>, std::string> parse_hop_chain(std::string_view text) {
  return parse_hop_chain(text, system_hop_resolver());
}

tl::expected<std::unique_ptr<CommandDevice>, std::string> CommandDevice::create(
    const std::string& iface, uint32_t threads) {
  device::DeviceConfig dc;
  dc.threads = threads;
  dc.api_fd = -1;
  dc.pinned_sockets = false;
  dc.serve_api = true;
  dc.uapi = uapi::make_uapi_server();
  dc.prepare = [](device::Device& d) { return device::install_data_path(d); };
  auto created = device::device_handle_new(iface, std::move(dc));
  if (!created) return Error(fmt::format("creating {}: {}", iface, created.error().debug()));
  return std::unique_ptr<CommandDevice>(new CommandDevice(iface, std::move(*created)));
}

bool CommandDevice::stopping() const { return device::device_stopping(*handle_.device()); }

std::function<bool()> CommandDevice::stop_check() const {
  return [device = handle_.device()] { return device::device_stopping(*device); };
}

tl::expected<bool, std::string> CommandDevice::run_steps(std::initializer_list<Step> steps) {
  for (const Step& step : steps) {
    if (auto r = step(); !r) return Error(r.error());
    if (stopping()) {
      ZQ_LOG(Info, kZqLog, "stopped during start-up", {"iface", iface_});
      close();
      return false;
    }
  }
  return true;
}

void CommandDevice::wait_for_workers() {
  std::vector<device::WorkerThread> workers = std::move(handle_.threads());
  handle_.threads().clear();
  for (auto& worker : workers) join_thread(worker);
}

void CommandDevice::close() {
  if (closed_) return;
  closed_ = true;
  device::device_handle_close(handle_);
  for (auto& t : handle_.threads()) join_thread(t);
}

tl::expected<TunnelConfig, std::string> read_tunnel_config(const std::string& path) {
  auto read = read_config_text(path);
  if (!read) return Error(read.error());
  WipedConfigText file{std::move(*read)};
  auto config = parse_config(file.text);
  if (!config) return Error(fmt::format("parsing {}: {}", path, config.error().to_string()));
  return std::move(*config);
}

tl::expected<void, std::string> address_interface(const std::string& iface, TunnelConfig& config) {
  config.mtu = static_cast<uint16_t>(choose_tunnel_mtu(iface, config).mtu);
  return assign_addresses(iface, config);
}

tl::expected<void, std::string> run_tunnel(const RunCommand& command) {
  // The name becomes part of the socket path and replaces "%i" in the hooks' shell lines.
  if (!is_valid_interface_name(command.iface)) {
    return Error(invalid_interface_name_error(command.iface));
  }

  // Nothing is created for a file that does not read or parse.
  auto parsed = read_tunnel_config(command.config);
  if (!parsed) return Error(parsed.error());
  const TunnelConfig& config = *parsed;

  // The stats file is checked and opened before anything exists, so that a refusal leaves
  // nothing behind and nothing at the path can hold the command once the tunnel is up.
  UniqueFd stats_fd;
  if (command.stats) {
    auto opened = open_stats_file(*command.stats);
    if (!opened) return Error(opened.error());
    stats_fd = std::move(*opened);
  }

  // Every failure from here closes the device before the error is returned.
  auto created = CommandDevice::create(command.iface, command.threads);
  if (!created) return Error(created.error());
  CommandDevice& dev = **created;

  // What brings the tunnel up, in order; the first failure or a stop ends the list.
  const std::string& iface = command.iface;
  auto up = dev.run_steps({
      [&] { return run_hook("PreUp", config.pre_up, iface); },
      [&] { return apply_config_over_uapi(iface, config); },
      [&] { return address_interface(iface, *parsed); },
      [&]() -> tl::expected<void, std::string> {
        install_routes(iface, config.peers, system_runner(), system_resolver(), dev.stop_check());
        return {};
      },
      // The multihop chain; an empty text still installs an empty chain.
      [&]() -> tl::expected<void, std::string> {
        if (!command.exit_route) return {};
        auto hops = parse_hop_chain(*command.exit_route);
        if (!hops) return Error(hops.error());
        ZQ_LOG(Info, kZqLog, "installing multihop chain", {"hops", hops->size()});
        device::replace_shared_config(dev.device(), std::move(*hops));
        return {};
      },
      [&] { return run_hook("PostUp", config.post_up, iface); },
  });
  if (!up) return Error(up.error());
  if (!*up) return {};
  ZQ_LOG(Info, kZqLog, "quantum is up", {"iface", iface},
         {"port", device::device_listen_port(dev.device())}, {"peers", config.peers.size()});

  if (command.mesh) {
    return Error(fmt::format("--mesh {}: this build has no mesh, rebuild with --features mesh",
                             *command.mesh));
  }
  std::unique_ptr<StatsThread> stats;
  if (command.stats) {
    auto started = start_stats_thread(std::move(stats_fd), *command.stats, iface,
                                      command.stats_interval, device_stats_source(dev.shared()));
    if (!started) return Error(started.error());
    stats = std::move(*started);
  }
  dev.wait_for_workers();

  // The writer holds a share of the device: stop it first so that the close below is the
  // last word on the device and the process ends with the socket file removed.
  if (stats) {
    stats->stop();
    stats->join();
    stats.reset();
  }
  dev.close();
  return {};
}

}  // namespace zq::cli
