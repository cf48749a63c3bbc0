// A tunnel device of this process with its UAPI socket in a given directory, for the agent's tests
// and benchmarks that apply sessions to a real device (root and /dev/net/tun).
#pragma once

#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include "device/device_handle.h"
#include "device/handler_install.h"
#include "uapi/uapi_server.h"

namespace zq::agent::test {

inline bool has_root_and_tun() { return ::geteuid() == 0 && ::access("/dev/net/tun", F_OK) == 0; }

class TunnelDevice {
 public:
  TunnelDevice(std::string iface, const std::string& socket_dir) : iface_(std::move(iface)) {
    device::DeviceConfig dc;
    dc.threads = 1;
    dc.socket_dir = socket_dir;
    dc.uapi = uapi::make_uapi_server();
    dc.prepare = [](device::Device& d) { return device::install_data_path(d); };
    auto h = device::device_handle_new(iface_, std::move(dc));
    if (!h) {
      error_ = h.error().debug();
      return;
    }
    handle_ = std::move(*h);
  }
  TunnelDevice(const TunnelDevice&) = delete;
  TunnelDevice& operator=(const TunnelDevice&) = delete;
  ~TunnelDevice() {
    if (!handle_.device()) return;
    device::device_handle_close(handle_);
    for (auto& t : handle_.threads()) t.join();
  }
  const std::string& iface() const { return iface_; }
  const std::string& error() const { return error_; }
  std::shared_ptr<device::Device> device() const { return handle_.device(); }

 private:
  std::string iface_;
  std::string error_;
  device::DeviceHandle handle_;
};

}  // namespace zq::agent::test
