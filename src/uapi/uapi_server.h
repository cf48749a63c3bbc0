// The UAPI server the device runs on its workers: the UapiService handed to the device at
// creation. A connection's request is read whole first (under the worker's read side, bounded
// in size and time); a "get" is then written from a snapshot taken under the read side and each
// peer's lock; a "set" is read into operations, the device is taken exclusively through its
// gate, and the operations are applied one at a time, the first failure ending the transaction.
//
// Nothing here logs a key: the private and preshared keys leave the process only in "get"
// replies on the socket, whose access the device's listener already checks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/device.h"
#include "device/device_handle.h"
#include "tunnel/port_set.h"
#include "uapi/get_dump.h"
#include "uapi/set_request.h"
#include "uapi/uapi_protocol.h"

namespace zq::uapi {

class UapiServer final : public device::UapiService {
 public:
  explicit UapiServer(RequestLimits limits = {}) : limits_(limits) {}

  void serve_connection(device::Device& device, device::WorkerContext& worker, int fd) override;
  device::LoopAction serve_stream(device::Device& device, device::WorkerContext& worker,
                                  int fd) override;

  // The same work without a socket (the caller holds the device's read side).
  void write_get(device::Device& device, std::string& out);
  uint32_t apply_set(device::Device& device, const std::vector<std::string>& lines);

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
                                                const crypto::Key& public_key);

// The errno a failed bind of the mesh listener pair answers: 98 for an address in use, the
// system's number when the failure carries one, 1 for a Bind failure, else 5.
uint32_t mesh_bind_errno(const device::DeviceError& error);

}  // namespace zq::uapi
