/*
 * One process-wide counter record, built on first use and shared by every caller.
 */
#include "device/process_counters.h"

namespace zq::device {

ProcessCounters& process_counters() {
  static ProcessCounters counters;
  return counters;
}

}  // namespace zq::device
