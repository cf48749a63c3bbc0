// The drivers `main` hands commands to. Those whose subsystems are not in this build yet fail
// with one clear line ("ask: not built yet") and never claim success; the subsystem that brings
// a command replaces its entry in `default_drivers`. Drivers that live in folders above this one
// (up, verify-release, and the lab mode, which reaches the carrier runtime) are left empty here
// and set by `main`.
#pragma once

#include "cli/dispatch.h"

namespace zq::cli {

// The drivers `main` uses.
Drivers default_drivers();

}  // namespace zq::cli
