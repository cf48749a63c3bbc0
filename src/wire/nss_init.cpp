/*
 * Starts NSS on the first call through a function-local static, whose initialisation C++ runs once
 * even when callers arrive concurrently.
 */
#include "wire/nss_init.h"

#include <nss.h>
#include <prerror.h>
#include <ssl.h>

#include <string>

#include "base/fatal.h"

namespace zq::wire::detail {

void ensure_nss() {
  static const bool ready = [] {
    // An NSS already started elsewhere in the process is reused as it is.
    if (NSS_IsInitialized()) return true;
    if (NSS_NoDB_Init(nullptr) != SECSuccess || NSS_SetDomesticPolicy() != SECSuccess) {
      const char* name = PR_ErrorToName(PR_GetError());
      zq::fatal(std::string("TLS library (NSS) could not start: ") + (name ? name : "unknown"));
    }
    return true;
  }();
  (void)ready;
}

}  // namespace zq::wire::detail
