// The shared state of one running tunnel device. One record, shared by reference count between
// the handle, every worker and every other holder (the carrier runtime keeps one), behind the
// device lock: a gate in front of a read-write lock. Workers hold the read side while they run;
// anything they change must be atomic or behind a finer lock (peer locks, spin locks, snapshots).
// Fields marked "exclusive" change only while the device is held exclusively (the writer
// protocol: device close, a UAPI "set", the tick's link change) or during creation.
//
// Lock order: the device's read side, then one peer's lock (never two at once), then inside it
// the peer's endpoint lock or one of the device's small locks, each held only briefly.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/secret.h"
#include "base/socket_address.h"
#include "crypto/crypto.h"
#include "device/datapath/warn_limiter.h"
#include "device/io/tun.h"
#include "device/io/uapi_clients.h"
#include "device/io/uapi_socket.h"
#include "device/io/udp_listener.h"
#include "device/net/allowed_ips.h"
#include "device/net/route_table.h"
#include "device/peers/peer.h"
#include "device/peers/peer_index.h"
#include "device/record/device_config.h"
#include "device/record/device_hooks.h"
#include "device/record/exit_ledger.h"
#include "device/record/link_change_backoff.h"
#include "device/record/mesh_filter.h"
#include "device/rotation/dial_memory.h"
#include "device/runtime/event_poll.h"
#include "device/runtime/gated_lock.h"
#include "device/runtime/snapshot.h"
#include "device/runtime/spin_lock.h"
#include "device/runtime/worker_loop.h"
#include "tunnel/header_mask.h"
#include "tunnel/log_sink.h"
#include "tunnel/port_set.h"
#include "tunnel/pq_allowance.h"
#include "tunnel/pq_mode.h"
#include "tunnel/rate_limiter.h"
#include "tunnel/trailer.h"

namespace zq::device {

class CryptoPool;

struct KeyHash {
  size_t operator()(const Key& k) const noexcept {
    // Keys are uniformly random: their first bytes are a good hash.
    uint64_t h = 0;
    for (int i = 0; i < 8; ++i) h = (h << 8) | k[static_cast<size_t>(i)];
    return static_cast<size_t>(h);
  }
};

struct PeerMapKey {
  Identity identity = Identity::Session;
  Key public_key{};
  bool operator==(const PeerMapKey&) const = default;
};

struct PeerMapKeyHash {
  size_t operator()(const PeerMapKey& k) const noexcept {
    return KeyHash{}(k.public_key) ^ static_cast<size_t>(k.identity);
  }
};

using PeerKeyMap = std::unordered_map<PeerMapKey, std::shared_ptr<Peer>, PeerMapKeyHash>;
using SessionPeerMap = std::unordered_map<Key, std::shared_ptr<Peer>, KeyHash>;

// One identity's key slot: the interface's static key pair and the identity's handshake gate.
struct IdentityKeys {
  std::optional<Secret<32>> private_key;
  Key public_key{};
  std::shared_ptr<tunnel::RateLimiter> rate_limiter;
};

// A hop of the local multihop chain as `replace_shared_config` gives it.
struct ChainHop {
  enum Role : uint8_t { Entry = 0, Relay = 1, Exit = 2 };
  std::optional<SocketAddr> endpoint;
  Key public_key{};
  uint8_t role = Entry;
};

struct SharedConfig {
  std::vector<ChainHop> hops;
};

// A chain as the forwarding code reads it: each hop's key with its role code (role + 1:
// 1 entry, 2 relay, 3 exit), in order, and the chain id.
struct Chain {
  struct Hop {
    Key public_key{};
    uint8_t role_code = 1;
    bool operator==(const Hop&) const = default;
  };
  std::vector<Hop> hops;
  uint32_t id = 0;
  bool operator==(const Chain&) const = default;
};

using ChainTable = std::unordered_map<uint32_t, Chain>;

// What a routing lookup returns.
struct Route {
  std::shared_ptr<Peer> peer;
  uint8_t identity = kIdentitySession;
  bool operator==(const Route&) const = default;
};
using RoutingTable = RouteTable<Route>;

// A session peer's scheduled rotation deadline, kept across the replacement of all session
// peers so that the peer created again with that key takes it over.
struct PendingDeadline {
  Key public_key{};
  BootTime deadline{};
};

// Interface settings that new peers copy (written by the UAPI "set" interface keys).
struct InterfaceSettings {
  std::optional<tunnel::PortSet> advertised_ports;
  tunnel::PaddingRange padding;
  std::optional<tunnel::ObfuscationMode> obfuscation;  // unset counts as off
  tunnel::PqMode pq_mode = tunnel::PqMode::Off;
  std::optional<uint32_t> port_rotation_interval_s;  // none: rotation schedules no move
  bool rotation_ready = false;
  // On from the start: a tunnel given a rotation interval rotates without a further switch, and
  // the dump names the setting only when it is off.
  bool rotation_ladder = true;
  uint64_t handshake_limit = tunnel::RateLimiter::kIdentityLimit;
};

// The peer tables (exclusive unless noted).
struct PeerTables {
  PeerKeyMap by_key;
  PeerIndexTable by_index;
  IndexGenerator index_generator = IndexGenerator::random();
  IdentityKeys session_keys;
  IdentityKeys mesh_keys;
  IdentityKeys& keys(Identity id) { return id == Identity::Mesh ? mesh_keys : session_keys; }
  const IdentityKeys& keys(Identity id) const {
    return id == Identity::Mesh ? mesh_keys : session_keys;
  }
  // Pending one-shot rotation deadlines: own spin lock, taken while no peer lock is held or
  // inside one peer's lock.
  SpinLock pending_lock;
  std::vector<PendingDeadline> pending_deadlines;
  // The session peers by key, for readers that load it without a lock.
  Snapshot<SessionPeerMap> session;
};

// The chains: the local chain's hops as configured, the chains the forwarding code reads (each
// a snapshot readers load without a lock), and the exit's side of its chains.
struct ChainState {
  Snapshot<SharedConfig> shared_config;
  std::mutex shared_config_mu;  // one replacement (publish and rebuild) at a time
  Snapshot<ChainTable> table;
  Snapshot<std::optional<Chain>> local;
  // What this node, as the exit of a chain, keeps about the chain's clients (its own lock), and
  // how much client traffic went out without a reply since the last one.
  ExitLedgerTable exit_ledgers;
  ChainIdleMarker idle;
  // The small generator for the exit ledgers' report jitter: random_lock guards random_state
  // (taken after the exit ledger table's lock when both are held).
  SpinLock random_lock;
  uint64_t random_state = 0;
};

// What the data path reads besides the peers: the handlers the listeners and TUN queues run,
// the crypto helpers, the routing table with the mesh's own address and flows, the per-packet
// warnings and counters.
struct DataPathState {
  // Empty until the receive and read paths install their own (drop_datagrams and
  // drop_tun_frames stand in). Exclusive.
  UdpReadHandler udp_read;
  TunReadHandler tun_read;

  // Crypto helpers.
  std::atomic<uint64_t> idle_workers{0};
  UniqueFd crypto_fd;
  std::atomic<bool> crypto_signalled{false};
  // The crypto job pool, made by the first worker that asks for it (crypto_fd exists by then).
  std::once_flag crypto_pool_once;
  std::unique_ptr<CryptoPool> crypto_pool;

  // Routing.
  Snapshot<RoutingTable> routing;
  SpinLock routing_lock;  // one rebuild at a time; guards routing_writer
  RouteTableWriter<Route> routing_writer;
  std::atomic<bool> mesh_default_route{false};
  // This router's own address inside the mesh (0: none) and the flows of LAN hosts whose source
  // the TUN read path replaced by it, so that replies find their way back to the right host.
  std::atomic<uint32_t> mesh_own_address{0};
  MeshFlowTable mesh_flows;

  // The per-packet warnings, one line per peer (or chain) and interval.
  WarnLimiter warn_limiter;
  std::atomic<uint64_t> path_challenges_answered{0};
};

// Until the receive and read paths are installed, what arrives is read and dropped, so that a
// level-triggered registration does not spin.
LoopAction drop_datagrams(WorkerContext& ctx, UdpReader& reader);
// Up to 100 datagrams of one socket, read and dropped.
LoopAction drop_socket_datagrams(WorkerContext& ctx, int fd);
LoopAction drop_tun_frames(WorkerContext& ctx, TunQueue& queue);

class Device : public std::enable_shared_from_this<Device> {
 public:
  Device(std::string iface, DeviceConfig config);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // ---- Lock and event queues ----
  GatedLock lock;
  EventQueues queues;
  // The writer protocol, entered from a held read side; on return the caller holds the device
  // exclusively. end_exclusive gives the read side back.
  void begin_exclusive();
  void end_exclusive();

  // ---- TUN ----
  const std::string iface;
  std::shared_ptr<TunQueue> tun;
  // Every queue of the interface this device opened (the main one, then each worker's), with
  // their descriptors. The receive path spreads its TUN writes over them by inner flow: the
  // kernel hands a flow's packets in the other direction to the queue its packets were last
  // written on, so each flow is read by one worker and different flows by different workers.
  struct TunQueueSet {
    std::vector<std::shared_ptr<TunQueue>> queues;
    std::vector<int> fds;
  };
  Snapshot<TunQueueSet> tun_queues;
  std::mutex tun_queues_mu;                             // one publisher at a time
  void add_tun_queue(std::shared_ptr<TunQueue> queue);  // nothing once the device is closing
  void clear_tun_queues();
  // The interface MTU, refreshed by the one-second monitor.
  std::shared_ptr<std::atomic<uint64_t>> mtu = std::make_shared<std::atomic<uint64_t>>(0);

  // ---- Configuration ----
  const DeviceConfig config;
  const int api_fd;

  // ---- UDP sockets (exclusive) ----
  UdpListeners udp;
  // What the groups above rotation do for it (device_hooks.h); empty until the data path
  // installs them.
  DeviceHooks hooks;
  // `now` is the caller's clock: the peers' connected sockets a rebind drops go at that time.
  ListenerHooks listener_hooks(BootTime now);

  // ---- Cleanup ----
  // The UAPI listening socket's file, removed at close (only while it is still ours).
  std::unique_ptr<UapiListener> uapi_listener;
  // The UAPI thread that reads and answers the socket's connections (none without the socket).
  std::unique_ptr<UapiClients> uapi_clients;
  std::vector<std::string> cleanup_paths;

  // ---- Roaming ----
  std::optional<BootTime> last_link_change;
  bool last_change_from_host = false;
  // Holds back link changes the device only guessed at (link_change_backoff.h).
  LinkChangeBackoff link_backoff;

  // ---- Peers, chains and the data path ----
  PeerTables peers;
  ChainState chains;
  DataPathState datapath;

  // ---- Dial memory ----
  // What rotation remembers about remote ports, for every peer without a memory of its own. Its
  // mutex is taken alone by the UAPI handlers, and by rotation inside one peer's lock.
  std::mutex dial_memory_mu;
  DialMemory dial_memory;

  // ---- Post-quantum ----
  // One allowance for every tunnel of the device: a flood of fresh keys from many peers costs
  // the responder no more than a flood from one.
  std::shared_ptr<tunnel::PqAllowance> pq_allowance = std::make_shared<tunnel::PqAllowance>();
  // Where every tunnel of the device logs: the process logger unless a test gives its own.
  std::shared_ptr<tunnel::LogSink> tunnel_log = tunnel::process_log_sink();

  // ---- Interface settings (exclusive) ----
  InterfaceSettings settings;

  // Set by the first close; later closes find it set.
  std::atomic<bool> closing{false};
};

// The peer with this identity and key, or null.
std::shared_ptr<Peer> find_peer(const Device& device, Identity identity, const Key& public_key);

// The current listen port (0 before the first bind), read through the gate.
uint16_t device_listen_port(Device& device);

}  // namespace zq::device
