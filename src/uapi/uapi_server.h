// The UAPI server of a device: the UapiService handed to the device at creation. The device's
// UAPI thread feeds a connection's bytes to a request read under this server's size caps and
// asks for the reply once the request is whole, so a client's pace never touches the device;
// a "get" is then written from a snapshot taken under the read side and each peer's lock; a
// "set" is read into operations, the device is taken exclusively through its gate, and the
// operations are applied one at a time, the first failure ending the transaction.
//
// Nothing here logs a key: the private and preshared keys leave the process only in "get"
// replies on the socket, whose access the device's listener already checks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/device_handle.h"
#include "device/record/device.h"
#include "tunnel/port_set.h"
#include "uapi/get_dump.h"
#include "uapi/set_request.h"
#include "uapi/uapi_protocol.h"

namespace zq::uapi {

class UapiServer final : public device::UapiService {
 public:
  explicit UapiServer(RequestLimits limits = {}) : limits_(limits) {}

  std::unique_ptr<device::UapiRequest> begin_request() override;
  std::string answer(device::Device& device, device::UapiRequest& request) override;
  device::UapiClientLimits client_limits() const override;
  device::LoopAction serve_stream(device::Device& device, device::WorkerContext& worker,
                                  int fd) override;

  // The same work without a socket (the caller holds the device's read side).
  void write_get(device::Device& device, std::string& out);
  // What is left to do once the device is let go entirely (the log lines of the changes).
  using AfterRelease = std::vector<std::function<void()>>;
  // The caller holds the read side; the log lines go to `after`, or are written once the
  // exclusive hold ends when there is none.
  uint32_t apply_set(device::Device& device, const std::vector<std::string>& lines,
                     AfterRelease* after = nullptr);

 private:
  RequestLimits limits_;
};

std::shared_ptr<UapiServer> make_uapi_server(RequestLimits limits = {});

// The dump's snapshot of a device; the caller holds the device's read side. Each peer is read
// under its own lock.
void snapshot_device(device::Device& device, DumpInterface& iface, std::vector<DumpPeer>& peers);

// Applies the operations of one transaction; the caller holds the device exclusively.
uint32_t apply_to_device(device::Device& device, const SetTransaction& transaction);

// A peer's current settings as a section may leave them (header mask and trailer v2, which the
// peer does not keep as given, start unset). The caller holds the device exclusively.
std::optional<PeerUpdate> current_peer_settings(const device::Device& device, bool mesh,
                                                const crypto::Key& public_key,
                                                bool with_allowed_ips = true);

// The errno a failed bind of the mesh listener pair answers: 98 for an address in use, the
// system's number when the failure carries one, 1 for a Bind failure, else 5.
uint32_t mesh_bind_errno(const device::DeviceError& error);

}  // namespace zq::uapi
