// The body of a "quor-stream" thread: it carries one engine stream (connect through the
// connector, the TLS and HTTP exchange, the send queue, the reuse offer) and reports what
// happens through report_stream_event.
#pragma once

#include "engine_host/driver.h"

namespace zq::engine_host {

void run_net_thread(StreamWork work);

}  // namespace zq::engine_host
