// NSS is started once per process, without a certificate database: trust comes only from the
// anchors each configuration carries.
#pragma once

namespace zq::wire::detail {

// Idempotent and thread-safe. A failure is a broken install and ends the process with a message.
void ensure_nss();

}  // namespace zq::wire::detail
