#include "base/os_error.h"

#include <string.h>

namespace zq {

std::string os_error_text(int err) {
  char buf[128];
  // The GNU form returns either buf or a static string; both outlive this copy.
  return ::strerror_r(err, buf, sizeof buf);
}

}  // namespace zq
