/*
 * Hands out the process-wide counters, one function-local static built on first use.
 */
#include "device/runtime/process_counters.h"

namespace zq::device {

ProcessCounters& process_counters() {
  static ProcessCounters counters;
  return counters;
}

}  // namespace zq::device
