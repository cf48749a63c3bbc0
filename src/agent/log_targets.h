// The agent's log targets. A leaf: any file of the agent may include it.
#pragma once

namespace zq::agent {

// Each target is a string constant in a header, declared inline constexpr so every file that
// includes it shares one definition; the constants are kept in alphabetical order of their names.
inline constexpr const char* kAccessStateTarget = "zq::agent::access";
// This one, kPortalTarget and kQlinkTarget lack the agent segment, so a match on the zq::agent::
// prefix does not cover them.
inline constexpr const char* kAccessTarget = "zq::access";
inline constexpr const char* kCatalogLog = "zq::agent::catalog";
inline constexpr const char* kCtlTarget = "zq::agent::ctl";
// This target's text begins with quor:: rather than zq::, unlike every other target here.
inline constexpr const char* kEngineNoteTarget = "quor::app::session";
inline constexpr const char* kHookTarget = "zq::agent::hook";
inline constexpr const char* kImproveTarget = "zq::agent::session::improve";
inline constexpr const char* kInstructionsTarget = "zq::agent::instructions";
inline constexpr const char* kIssueTarget = "zq::agent::issue";
inline constexpr const char* kLinkLog = "zq::agent::link";
inline constexpr const char* kLoopStateTarget = "zq::agent::loop_state";
inline constexpr const char* kObsTarget = "zq::agent::sessobs";
inline constexpr const char* kPortalTarget = "zq::portal";
inline constexpr const char* kPushTarget = "zq::agent::push";
inline constexpr const char* kQlinkTarget = "zq::qlink";
inline constexpr const char* kRegisterTarget = "zq::agent::register";
inline constexpr const char* kSessionTarget = "zq::agent::session";
inline constexpr const char* kSessionWorldTarget = "zq::agent::session::world";
inline constexpr const char* kSettingsLog = "zq::agent::settings";
inline constexpr const char* kSignedCallTarget = "zq::agent::signed_call";
inline constexpr const char* kStartupTarget = "zq::agent::startup";
inline constexpr const char* kStateLog = "zq::agent::state";
inline constexpr const char* kStatusTarget = "zq::agent::status";
inline constexpr const char* kTickTarget = "zq::agent::tick";
inline constexpr const char* kUpTarget = "zq::agent::up";

}  // namespace zq::agent
