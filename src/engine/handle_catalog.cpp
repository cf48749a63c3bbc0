// The Catalog input: a signed catalog the host fetched or had stored.
#include <vector>

#include "base/encoding.h"
#include "engine/engine_internal.h"
#include "service/catalog_lookup.h"
#include "service/dns_keys.h"
#include "service/signed_doc.h"

namespace zq::engine {
namespace {
constexpr EngineTime kRaceSettleMs = 1'400;
}

void handle_catalog(EngineState& s, input::Catalog& in) {
  // A signature that is not valid UTF-8 is dropped before any verification is tried.
  if (!is_valid_utf8(in.signature)) return;
  const std::vector<std::string_view> keys(s.trusted_keys.begin(), s.trusted_keys.end());
  auto loaded = service::load_catalog(in.catalog, in.signature, keys);
  // Anything that does not verify over these exact bytes changes nothing.
  if (!loaded) return;
  service::Catalog& cat = *loaded;

  const service::Market* market = service::market_for(cat.markets, in.market);
  // A market the catalog does not list means no relay.
  const bool use_relay = market && market->use_relay;
  s.dns_keys = service::read_dns_keys(in.catalog);
  s.market_code = in.market;
  const auto members = service::read_market_engine_members(in.catalog, in.market);

  auto& report = s.report;
  report.lists_keys = !cat.report_keys.empty();
  // When the new catalog lists no report keys, any batch in progress is aborted and the report
  // state is reset.
  if (!report.lists_keys && report_has_work(s)) {
    report_abort_batch(s);
    report_reset(s);
  }
  report.keys = cat.report_keys;
  // Jitter is redrawn only when the policy changes while reporting is on.
  if (!(cat.report_policy == report.policy)) {
    report.policy = cat.report_policy;
    if (report.reporting) draw_report_jitter(s);
  }

  s.catalog = std::move(cat);
  auto& hints = s.route_hints;
  hints.catalog_ech_first = members.ech_first;
  hints.catalog_road_bits = members.t0;
  // The catalog's own hints are kept apart from the applied ones, which follow the switch: with
  // the switch off, ech_first is false and no road bits are set.
  hints.ech_first = hints.switch_on && members.ech_first;
  hints.road_bits = hints.switch_on ? members.t0 : 0;
  hints.use_relay = use_relay;

  // A session road the new catalog no longer serves is dropped, together with the last race end.
  if (s.session_road && !session_road_still_served(s)) {
    s.session_road.reset();
    s.last_race_end.reset();
  }
  recheck_race_candidates(s);
  extend_candidates(s);
  ++s.directory_generation;
  // The settle timer is re-armed 1,400 ms after an outstanding direct fetch's time, or cleared
  // when none is out.
  const auto direct = direct_fetch_outstanding(s);
  s.race_settle_timer =
      direct ? std::optional<EngineTime>(sat_add(*direct, kRaceSettleMs)) : std::nullopt;
}

}  // namespace zq::engine
