/*
 * Fills a Drivers table with lambdas that forward run, show, diag, setconf and set to their
 * handlers; set also gets the UAPI socket directory, and every other field keeps its default.
 */
#include "cli/commands_stub.h"

#include "cli/diag.h"
#include "cli/run.h"
#include "cli/setconf.h"
#include "cli/show.h"
#include "uapi/client.h"

namespace zq::cli {

Drivers default_drivers() {
  Drivers d;
  d.run = [](const RunCommand& c) { return run_tunnel(c); };
  d.show = [](const ShowCommand& c) { return render_show(c); };
  d.diag = [](const DiagCommand& c) { return render_diag(c); };
  d.setconf = [](const SetconfCommand& c) { return run_setconf(c); };
  d.set = [](const SetCommand& c) { return set_keys(c, uapi::uapi_socket_dir()); };
  return d;
}

}  // namespace zq::cli
