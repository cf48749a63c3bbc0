// `zq run`: one tunnel interface from a WireGuard-style configuration file, kept in the
// foreground until SIGINT, SIGTERM or the removal of its UAPI socket file.
//
// Steps, in order, the first failure ending the command with its text: read and parse the file
// (nothing is created for a file that does not read or parse); create the device (TUN named by
// the interface, UAPI socket "/var/run/quorvelle/<iface>.sock", the data path); PreUp; the
// configuration over the device's own UAPI socket; MTU and addresses; peer routes; the multihop
// chain of --exit-route; PostUp; "quantum is up"; then, with --stats, the "zq-stats" writer, and
// the wait for the device's workers. Once the device exists every failure closes it before the
// error is returned, so neither interface nor socket outlives a failed run.
//
// When the device stops, the stats writer is stopped and joined first and the device is then
// closed ("Device closing", "Device closed", socket file removed). PreDown and PostDown are never
// run; addresses and routes go with the interface.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "cli/command_line.h"
#include "cli/config_file.h"
#include "device/device_handle.h"
#include "device/record/device.h"

namespace zq::cli {

// Turns the address text of a hop ("host:port") into socket addresses, in the resolver's order.
// Errors are the resolver's own text.
using HopResolver =
    std::function<tl::expected<std::vector<SocketAddr>, std::string>(const std::string& text)>;

// getaddrinfo on the text split at its last ":" (brackets around an IPv6 host removed).
HopResolver system_hop_resolver();

// The text of --exit-route: comma-separated items "<key>@<entry|relay|exit>[@<address>]",
// blanks around items trimmed, empty items skipped, order kept. Errors (item and position shown
// quoted): "hop {} needs @entry, @relay or @exit", "hop {}: bad key: {}",
// "hop {}: unknown position {}", "hop {}: named twice in the chain", "resolving {}: {}",
// "{} resolved to nothing".
tl::expected<std::vector<device::ChainHop>, std::string> parse_hop_chain(
    std::string_view text, const HopResolver& resolver);
tl::expected<std::vector<device::ChainHop>, std::string> parse_hop_chain(std::string_view text);

// A text in double quotes with quotes, backslashes and control characters escaped, as error
// messages show an operator's item.
std::string debug_quoted(std::string_view text);

// A tunnel device made for a foreground command (`run`, the lab mode): TUN named by the interface
// with per-worker queues from two workers on, its own UAPI socket
// "/var/run/quorvelle/<iface>.sock", the data path. It is closed when the value goes (the workers
// told to stop and waited for; interface and socket file removed), so no failure of a later step
// leaves either behind.
class CommandDevice {
 public:
  using Step = std::function<tl::expected<void, std::string>()>;

  // Error: "creating {}: {}" (name, the device error in its debug form).
  static tl::expected<std::unique_ptr<CommandDevice>, std::string> create(const std::string& iface,
                                                                          uint32_t threads);
  CommandDevice(const CommandDevice&) = delete;
  CommandDevice& operator=(const CommandDevice&) = delete;
  ~CommandDevice() { close(); }

  device::Device& device() { return *handle_.device(); }
  const std::shared_ptr<device::Device>& shared() const { return handle_.device(); }
  // Told to stop: SIGINT, SIGTERM, the socket file removed, or a close.
  bool stopping() const;
  std::function<bool()> stop_check() const;

  // Runs the steps in order. SIGINT or SIGTERM stops the workers at once, and the steps stop at
  // the check after each one, so that a stopped device is closed without more children spawned
  // and is never logged "up": false then (INFO "stopped during start-up", the device closed).
  // The first failing step's error; true once every step has run.
  tl::expected<bool, std::string> run_steps(std::initializer_list<Step> steps);

  // Waits for every worker, in worker order; they end once the device stops.
  void wait_for_workers();
  // Closing again does nothing.
  void close();

 private:
  CommandDevice(std::string iface, device::DeviceHandle handle)
      : iface_(std::move(iface)), handle_(std::move(handle)) {}

  std::string iface_;
  device::DeviceHandle handle_;
  bool closed_ = false;
};

// Reads and parses a configuration file, the text wiped once parsed. Errors: "reading {}: {}",
// "parsing {}: {}" (path, then the error).
tl::expected<TunnelConfig, std::string> read_tunnel_config(const std::string& path);

// The interface's MTU (without an MTU line, one that fits the path to the peers, so that full
// packets are not fragmented on the underlay: the choice is written into `config`) and its
// addresses.
tl::expected<void, std::string> address_interface(const std::string& iface, TunnelConfig& config);

// The whole command; returns once the device has stopped and is closed.
tl::expected<void, std::string> run_tunnel(const RunCommand& command);

}  // namespace zq::cli
