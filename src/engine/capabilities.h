// What the engine keeps about the capabilities of a network and of its connections: the
// per-network records (ECH gate, country) and their two slot documents, the counters of road
// outcome records, the trust of a connection and the race probes whose connections may be kept,
// and the road for the catalog and token-epoch documents. Engine logic without I/O; the host
// updates the ECH gate under the driver mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/record_ring.h"
#include "engine/engine_state.h"

namespace zq::engine {

// The record of a network key text: the existing one, else a new one with every value 0
// appended (the first inserted is removed when 8 are held). Sets no changed mark.
NetCapability& net_capability(EngineState& s, std::string_view key_text);
// The record of a network key, when one is held.
const NetCapability* find_net_capability(const EngineState& s, uint64_t key);
NetCapability* find_net_capability(EngineState& s, uint64_t key);
// The record's ECH gate in the form the host's ECH memory keeps.
EchGate ech_gate_of(const NetCapability& cap);
// Sets the ECH gate of a network; a change sets the changed mark.
void set_ech_gate(EngineState& s, uint64_t key, const EchGate& gate);

// The tick's country rule: a known country of the current session road goes into the current
// network's record.
void apply_country_rule(EngineState& s);
// {"<key>":[failures,until],...} for every record with ECH failures, members sorted.
std::string ech_gate_document(const EngineState& s);
// {"<key>":"CC",...} for every record with a known country, members sorted.
std::string net_cc_document(const EngineState& s);
// The country rule, then, when the changed mark is set, StoreWrite {2, flag 0, ech_gate} and
// StoreWrite {3, flag 1, net_cc}; the mark is cleared.
void write_country_caps(EngineState& s);

// Reads every ring record after the counters' cursor into the table and adds what the cursor
// missed to the missed count (all saturating).
void count_new_records(CapCounters& counters, RecordRing& ring);

// True when the country is not known or is the one guarded country ("RU").
bool country_guarded(bool known, std::string_view letters);
// The session road's country when it is current and known, else the current network's record.
bool current_country_guarded(const EngineState& s);
// Whether a connection to `host` over `plan` may be kept for reuse: never for a name that is no
// service host, nor for the sess and storage hosts; always over a relay or an access edge; over
// a direct or front plan only where the country is not guarded.
bool stream_trust(std::string_view host, const ConnectPlan& plan, bool guarded);
// The guarded flag a race probe is judged with: as current_country_guarded, but false while no
// country is known at all.
bool probe_guarded(const EngineState& s);

// Remembers a race probe whose connection may be kept (the oldest goes when 8 are held); true
// when it was remembered, which is the probe's trust flag.
bool remember_probe(EngineState& s, uint64_t stream_id, const ConnectPlan& plan,
                    std::string_view host);
// Takes out the remembered probe at `index`.
std::optional<RememberedProbe> take_remembered_probe(EngineState& s, size_t index);
// Whether the answering connection of a dispatched request (no country) or of a remembered probe
// (the country its answer named, when it did) may join the idle pool.
bool capability_accepts(const EngineState& s, const PoolKey& key, bool probe,
                        std::optional<std::string_view> answered_country);

// The road for the catalog and token-epoch documents, and the same once roads failed for `host`.
RoadChoice fetch_road_choice(const EngineState& s, std::string_view host);
RoadChoice fetch_road_retry(const EngineState& s, RoadChoice choice, std::string_view host);

// The evidence policy's road bits with bits 0 to 3 always set and bits 16 to 41 kept.
uint64_t report_road_mask(uint64_t policy_bits);

}  // namespace zq::engine
