#include "carrier/qlink_runtime.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/clock.h"
#include "base/log.h"
#include "carrier/attach_settings.h"
#include "carrier/driver.h"
#include "carrier/road_event_sink.h"

namespace zq::carrier {

namespace {

constexpr const char* kQlinkLog = "quor_qlink::runtime::qlink";

// (sub-second nanoseconds << 32 | pid) ^ the key's first eight bytes, big-endian: two starts in
// one second, or two processes, draw different road orders.
uint64_t road_seed(const crypto::Key& key) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const uint64_t subsec = ns < 0 ? 0 : static_cast<uint64_t>(ns % 1'000'000'000);
  uint64_t k = 0;
  for (size_t i = 0; i < 8; ++i) k = k << 8 | key[i];
  return (subsec << 32 | static_cast<uint32_t>(::getpid())) ^ k;
}

// The handle's filters, shared by start and update.
void filter_rows(std::vector<HopEndpoint>& rows, bool no_tcp, bool ipv6_last) {
  rows = drop_tcp_rows(std::move(rows), no_tcp);
  order_udp_rows(rows, ipv6_last);
}

bool is_stream_row(const HopEndpoint& row) {
  return std::holds_alternative<device::roads::TcpWire>(row.wire) ||
         std::holds_alternative<device::roads::CdnWire>(row.wire) ||
         std::holds_alternative<device::roads::MeetWire>(row.wire);
}

}  // namespace

struct QlinkRuntime::Inner {
  std::optional<SecretBytes> held;
  std::shared_ptr<DeviceRoadAdapter> adapter;
  std::shared_ptr<std::atomic<uint8_t>> current_class;
  std::shared_ptr<std::atomic<uint8_t>> pq_flag;
  std::shared_ptr<SharedWatch> watch;
  std::shared_ptr<RoadEventQueue> events;
  mutable std::mutex sender_mu;
  CommandSender sender;
  NamedThread driver;
  bool has_stream_road = false;
  bool no_tcp = false;
  bool ipv6_last = false;

  void stop() {
    {
      std::lock_guard g(sender_mu);
      (void)sender.send(Stop{});
    }
    driver.join();
  }
  ~Inner() { stop(); }
};

QlinkRuntime::QlinkRuntime(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}

QlinkRuntime& QlinkRuntime::operator=(QlinkRuntime&& o) noexcept {
  if (this != &o) inner_ = std::move(o.inner_);
  return *this;
}

QlinkRuntime::QlinkRuntime(QlinkRuntime&& o) noexcept : inner_(std::move(o.inner_)) {}

QlinkRuntime::~QlinkRuntime() = default;

uint8_t QlinkRuntime::current_class() const { return inner_->current_class->load(); }

std::optional<device::roads::RoadStatus> QlinkRuntime::road_status() const {
  return inner_->adapter->road_io().adapter_road_snapshot();
}
uint8_t QlinkRuntime::pq_flag() const { return inner_->pq_flag->load(); }
WatchState QlinkRuntime::watch_state() const {
  std::lock_guard g(inner_->watch->mu);
  return inner_->watch->state;
}
bool QlinkRuntime::has_stream_road() const { return inner_->has_stream_road; }
std::vector<uint16_t> QlinkRuntime::drain_road_events() const { return inner_->events->drain(); }
std::shared_ptr<RoadEventQueue> QlinkRuntime::road_events() const { return inner_->events; }
bool QlinkRuntime::send_command(DriverCommand command) const {
  std::lock_guard g(inner_->sender_mu);
  return inner_->sender.send(std::move(command));
}

std::string qlink_options_debug(const QlinkOptions& o) {
  return fmt::format("QlinkOptions {{ dial: {}, held: {}, device: {}, no_tcp: {} }}",
                     road_dial_options_debug(o.dial), o.held ? "Some(<redacted>)" : "None",
                     o.device ? "Some(..)" : "None", o.no_tcp);
}

std::string qlink_start_error_debug(const QlinkStartError& e) {
  if (const auto* h = std::get_if<HopError>(&e)) return fmt::format("Hop({})", hop_error_name(*h));
  if (const auto* a = std::get_if<device::AttachError>(&e))
    return fmt::format("Attach({})", device::attach_error_debug(*a));
  return fmt::format("Thread({})", std::get<IoError>(e).to_string());
}

tl::expected<QlinkRuntime, QlinkStartError> start_qlink_runtime(const json::Json& hop,
                                                                const strategy::BookLine& line,
                                                                uint64_t now, QlinkOptions options,
                                                                QlinkLinkOptions link) {
  auto parsed = parse_qlink_hop(hop, unix_now_secs());
  if (!parsed) return tl::make_unexpected(QlinkStartError(parsed.error()));
  if (options.io == nullptr)
    return tl::make_unexpected(QlinkStartError(IoError{IoErrorKind::Other, "no device I/O"}));
  auto inner = std::make_unique<QlinkRuntime::Inner>();
  inner->held = std::move(options.held);
  inner->no_tcp = options.no_tcp;
  inner->adapter =
      std::make_shared<DeviceRoadAdapter>(options.device, parsed->public_key, *options.io);
  auto dial = std::make_shared<const RoadDialOptions>(std::move(options.dial));
  auto cdn_cache = std::make_shared<CdnAddressCache>();

  std::vector<HopEndpoint> rows = std::move(parsed->endpoints);
  inner->has_stream_road = std::any_of(rows.begin(), rows.end(), is_stream_row);
  inner->ipv6_last = line.defer_until && now < *line.defer_until;
  filter_rows(rows, options.no_tcp, inner->ipv6_last);
  const strategy::WindowLeft policed = strategy::budget_window_left(line, now);
  const bool udp_policed = !policed.ended;
  const uint64_t policed_left = udp_policed ? policed.left : 0;
  log::write(log::Level::Info, kQlinkLog,
             fmt::format("qlink runtime: hop endpoints={} unknown={} truncated={} expired={} "
                         "udp_policed={} for={}s",
                         rows.size(), parsed->rejected, parsed->truncated, parsed->expired,
                         udp_policed, policed_left));

  CommandChannel channel = CommandChannel::make();
  auto sink = std::make_shared<ChannelRoadEventSink>(channel.sender);
  AttachSettings settings;
  settings.udp_policed = udp_policed;
  settings.policed_secs = policed_left;
  const bool repeat_running = line.period_end && now < *line.period_end;
  if (repeat_running) settings.repeat_window_secs = *line.period_end - now;
  settings.seed = road_seed(parsed->public_key);
  settings.challenge_capable = true;
  settings.transports = transports_flag();
  auto attached =
      inner->adapter->road_io().attach_roads(rows, road_set_options(settings), std::move(sink));
  if (!attached) return tl::make_unexpected(QlinkStartError(attached.error()));
  if (link.probe_target) inner->adapter->road_io().adapter_set_probe_target(*link.probe_target);

  CarrierDriverState state;
  state.sender = channel.sender;
  state.endpoints = std::move(rows);
  state.relays = std::move(link.relays);
  state.adapter = inner->adapter;
  state.dial = std::move(dial);
  state.cdn_cache = std::move(cdn_cache);
  state.opener = std::move(options.opener);
  inner->current_class = state.current_class;
  inner->pq_flag = state.watch.pq_flag;
  inner->watch = state.watch.watch;
  inner->events = state.events;
  {
    std::lock_guard g(inner->watch->mu);
    inner->watch->state.seen_healthy = link.seen_healthy != 0;
    inner->watch->state.early_start = link.early_start != 0;
  }
  state.watch.config = {udp_policed || repeat_running, link.watch_switch1 != 0,
                        link.watch_switch2 != 0};
  state.seen.enabled = settings.transports;
  state.seen.sink = ring_sink();
  state.persist_udp_mark = std::move(options.persist_udp_mark);
  state.persist_ipv6_verdict = std::move(options.persist_ipv6_verdict);
  state.persist_place_sample = std::move(link.persist_place_sample);

  // The body owns the state and the receiver; a failed spawn drops it with them.
  auto body = std::make_shared<std::pair<CarrierDriverState, CommandReceiver>>(
      std::move(state), std::move(channel.receiver));
  auto thread = options.spawn_thread("quor-qlink", kDriverStackBytes, [body] {
    run_qlink_driver(std::move(body->first), std::move(body->second));
  });
  if (!thread) {
    // The road set must not keep asking a channel nobody reads to open roads.
    inner->adapter->detach_roads();
    return tl::make_unexpected(QlinkStartError(thread.error()));
  }
  inner->driver = std::move(*thread);
  inner->sender = std::move(channel.sender);
  return QlinkRuntime(std::move(inner));
}

tl::expected<uint64_t, HopError> update_hops(QlinkRuntime& runtime, const json::Json& hop) {
  auto parsed = parse_qlink_hop(hop, unix_now_secs());
  if (!parsed) return tl::make_unexpected(parsed.error());
  auto& in = *runtime.inner_;
  std::vector<HopEndpoint> rows = std::move(parsed->endpoints);
  filter_rows(rows, in.no_tcp, in.ipv6_last);
  std::erase_if(rows, [](const HopEndpoint& r) {
    const auto* t = std::get_if<device::roads::TransitWire>(&r.wire);
    return t && !t->ports.empty();
  });
  const uint64_t count = rows.size();
  std::lock_guard g(in.sender_mu);
  (void)in.sender.send(HopUpdate{std::move(rows)});
  return count;
}

void stop_qlink_runtime(QlinkRuntime runtime) {
  if (!runtime.inner_) return;
  runtime.inner_->stop();
  runtime.inner_->stop();
  runtime.inner_.reset();
}

}  // namespace zq::carrier
