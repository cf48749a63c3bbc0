// What a network taught the stream threads about Encrypted Client Hello: the configuration a
// server refused outright, the retry configurations servers handed back, and the gate that two
// failures in a row close. Pure rules over `EchState`; the caller holds its mutex and brings the
// wall clock in seconds since 1970.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/engine_state.h"
#include "engine_host/driver.h"

namespace zq::engine_host {

inline constexpr int64_t kEchRetryKeepS = 3'600;
inline constexpr int64_t kEchGateS = 1'800;

enum class EchVerdict : uint8_t { None, Accepted, Failed };

// The engine's gate record of the network, as the threads first see it after a label.
void ech_load_gate(EchState& s, const engine::EchGate& gate);

// The configuration text to offer to `host`, or none when the stream goes plain: the refused
// configuration and an active gate mean plain; a live retry entry of the host comes before the
// catalog's text.
std::optional<std::string> ech_choice(const EchState& s, const std::string& text,
                                      const std::string& host, int64_t now_s);

// Retry configurations a server returned, kept for later streams to the host.
void ech_keep_retry(EchState& s, const std::string& host, std::span<const uint8_t> configs,
                    int64_t now_s);

// Books a verdict; for accepted and failed, the gate record the engine must now hold.
std::optional<engine::EchGate> ech_record_verdict(EchState& s, EchVerdict verdict, int64_t now_s);

}  // namespace zq::engine_host
