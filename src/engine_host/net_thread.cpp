#include "engine_host/net_thread.h"

namespace zq::engine_host {

void run_net_thread(StreamWork work) {
  // Streams are not carried yet: the engine hears at once that this one could not be set up,
  // so no request waits on a stream that will never report.
  report_stream_event(*work.driver, work.stream_id,
                      engine::stream::Closed{engine::FailureCode::LocalSetup}, true);
}

}  // namespace zq::engine_host
