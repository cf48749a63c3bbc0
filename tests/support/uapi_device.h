// One lab step the UAPI netns tests share: a device with the real UAPI server, its socket in a
// fresh temporary folder. The device is closed and the folder removed with the object, also when
// a check failed.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "device/device_handle.h"
#include "uapi/uapi_server.h"

namespace zq::testing {

class UapiDevice {
 public:
  UapiDevice() = default;
  UapiDevice(const UapiDevice&) = delete;
  UapiDevice& operator=(const UapiDevice&) = delete;
  ~UapiDevice() {
    if (handle_.device()) device::device_handle_close(handle_);
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  // Starts the device `iface` with its socket under /tmp/<prefix>-XXXXXX/run; "" when it worked.
  std::string start(const std::string& prefix, const std::string& iface) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return "mkdtemp failed";
    dir_ = tmpl;
    device::DeviceConfig config;
    config.socket_dir = socket_dir();
    config.uapi = uapi::make_uapi_server();
    auto h = device::device_handle_new(iface, config);
    if (!h) return "device_handle_new: " + h.error().debug();
    handle_ = std::move(*h);
    return "";
  }

  const std::string& dir() const { return dir_; }
  std::string socket_dir() const { return dir_ + "/run"; }
  device::Device& device() { return *handle_.device(); }

 private:
  std::string dir_;
  device::DeviceHandle handle_;
};

}  // namespace zq::testing
