// The drivers `main` hands commands to. Drivers that live in folders above this one (up, ask,
// probe, vantage, verify-release, and the lab mode, which reaches the carrier runtime) are left
// empty here and set by `main`.
#pragma once

#include "cli/dispatch.h"

namespace zq::cli {

// The drivers `main` uses.
Drivers default_drivers();

}  // namespace zq::cli
