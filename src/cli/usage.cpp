/*
 * Keeps the whole command-line help in one raw string constant and returns a view of it. The
 * constant lives in static storage, so the view stays valid for the whole run and callers need not
 * copy it.
 */
#include "cli/usage.h"

namespace zq::cli {

// Kept byte for byte: `zq help` prints it unchanged and users' scripts grep it.
namespace {
// Inside the raw literal, quotes, backslashes, angle brackets and parentheses are printed exactly
// as written, with no escaping. Every byte between the opening parenthesis and the closing
// `)USAGE"` belongs to the text, including the line feed just before the delimiter and any
// indentation at the start of a line. A help line that contained the closing sequence would end
// the literal early. The first line holds a non-ASCII dash, so the text's length in bytes is
// larger than its count of visible characters.
constexpr std::string_view kUsage = R"USAGE(zq — run the quantum tunnel on Linux

The config format is WireGuard's. [Interface] and [Peer] fields match wg, and the wg-quick
fields Address, MTU, PreUp, PostUp, PreDown and PostDown are honoured too, so one file
describes a whole interface.

USAGE:
  zq up  --iface <name> --state <dir> [options]
  zq run --iface <name> --config <file> [options]
  zq show [<iface>] [--run-dir <dir>]
                                 like `wg show`; --run-dir is where `zq up` was told to keep its
                                 RAM files (default: /var/run/quorvelle, then /etc/quorvelle)
  zq diag [<iface>] [--json] [--underlay-down]
                                    why the connection is, or is not, working
  zq setconf <iface> <file>      like `wg setconf` (interface must already be running)
  zq set <iface> <key>=<value>...
                                 change UAPI keys in place, e.g. rotation_ready=false, pq_psk=off
  zq ask "<text>" | zq ask --action <n> [--yes] | zq ask --reset
                                    the support agent (see `zq ask` with no arguments)
  zq ctl [--iface <name>] <verb> [<json> | -]
                                 a request to `zq up --ctl` (status, location_set, pause, ...)
  zq verify-release --release <file> [--sig <file>] --arch <pkg-arch> --format opkg|apk [--state <dir>]
                                 offline: check a feed's signed release.json, print this
                                 arch/format row as JSON (see UPDATES below)
  zq probe --node <id> --road udp|tcp --url <object> --identity <dir> [--family 4|6] [--bytes <n>]
                                 one real connection to one exit on one road, through `sess`
                                 with the node pinned; prints one JSON verdict line
                                 (works|blocked_handshake|blocked_after_handshake|unreachable)
                                 and exits 0 when it produced one (see PROBE below)
  zq vantage --vantage <id> --identity <dir> --hold <dir> --out <dir> --catalog <file> --url <object>
                                 a vantage's rounds in a loop over held sessions (see VANTAGE below)
  zq genkey
  zq pubkey                      (reads a base64 private key on stdin)

UP OPTIONS:
  --iface <name>              interface to create (default quor0)
  --state <dir>               MOUNTED state directory (default /etc/quorvelle).
                              Holds machine.key — losing it means losing the account link.
  --run-dir <dir>             RAM-class files (the status line): put it on tmpfs so nothing
                              periodic reaches flash (default: the --state directory)
  --pair auto|on-demand       on-demand: no linking code until `zq ctl pair_begin`, and then only
                              in that reply; never printed or written (default auto)
  --remote-location on|off|check
                              off: a location commanded from a phone is never read, acted on
                              or acknowledged (default on). check: acted on, and acknowledged
                              with the validation result alone, never with where the tunnel is
  --http-port <n>             local status page (default 80; 0 = off, nothing is bound)
  --fwmark <n>                nonzero mark on the tunnel's own UDP (default 51820)
  --mtu <n>                   tunnel MTU (default 1416, ADR 0052 §1's TUNNEL_MTU_FITS_1500)
  --location <id>             pin the exit; the status page's picker goes read-only
  --platform <s>              what to register as: routeros (default), openwrt, keenetic
  --api/--sess/--catalog <url>  accepted for the default hosts only: the engine dials first-party hosts
  --http-selftest <url>       diagnostic: GET <http://host[:port]/path> through the marked socket opener, then exit
  --ctl                       root-only control socket /var/run/quorvelle/<iface>.ctl (`zq ctl`)
  --ctl-account               the control socket with only status and account_create (MikroTik);
                              nothing else of the router contract
  --state-hook <path>         run <path> <state> <reason|-> on every state change
  --fail-closed               never take the tunnel down on a control-plane failure
  --manual                    Network-aware routing off: your servers exactly as set, none added
                              (same as `Routing = manual` in <state>/zq.conf; `Hops = three` there
                              asks for three servers, Premium)
  --no-auto-switch            do not move a working connection to a better route by itself: no live
                              re-plan of the servers and no Smart move at a renewal (same as
                              `AutoSwitch = false` in <state>/zq.conf); the road upgrade stays on
  --capture-session           keep a redacted record of the session engine's inputs and decisions in
                              <run-dir>/session.capture (a capture is linking material: share it with support only)

  `up` exits 78 (ne.host_unsupported reason=tun) when the host has no /dev/net/tun; 1 on any other failure.

UPDATES (verify-release): the pinned router-release key, a `seq` never lower than the last one
  accepted (kept in --state, default /etc/quorvelle), and no network. --sig defaults to
  <release>.sig. Exits 1 with the refusal on stderr; a file older than 60 days is flagged
  ("stale":true), not refused.

PROBE (ADR 0115 §2): needs a build with --features agent and root (it creates a tunnel
  device). Only the object's address is routed into the tunnel; the default route, the rules
  and the firewall are never touched, and the device is gone when the command exits.
  Exit status: 0 a verdict was printed; 3 the exit does not offer that road/family (nothing
  printed); 1 anything else (no session, the object did not answer 2xx).
  --node <id>                 the exit (a `sess` node id)
  --road udp|tcp             the one road to force
  --family 4|6                address family of that road (default 4)
  --bytes <n>                 body bytes to pull (default 65536, at most 4194304)
  --url <object>              first-party http(s) object of at least --bytes
  --identity <dir>            a test-cohort state directory (machine.key, state.json)
  --hold <dir>                keep the session per node here (0600) and reuse it each round
  --no-remint                 with --hold: do not mint again when a held session gets no handshake
  --no-rebind                 with --hold: do not first bind that session's own ticket again (no new ticket)
  --route-metric <n>          for probes side by side in one namespace (zq vantage sets it)
  --pq                        force PostQuantum = require on the probe device, whatever the exit's
                              psk_mode; the verdict line then also has psk_mode, header_mask, pq, pull_ms
  --legacy-caps               connect without header_mask_v1 (a pre-ADR-0121 build); same extra keys
  --location <id>             the node's location (default: derived from the node id)
  --iface <name>              device name (default zqprobe0)

VANTAGE (ADR 0122, 0115 amendment): needs --features agent and root. Every target (each live exit
  of the catalog, udp and tcp, ipv4) gets a round about every 15 min (+-3 min, shuffled), four at a
  time, each a child `zq probe --hold`. A failed or changed verdict is re-probed twice, 100 s apart;
  a target `sess` calls suspect (polled each minute) gets a round within 2 min, at most 4 an hour.
  Each round goes to `sess /v1/map/obs` (--map-key); the regular rounds of each aligned 6 h window
  are folded to one verdict per target (majority, a tie failing) in sweep-<stamp>.jsonl, the
  file `scripts/reach_sweep.py plan` reads. New tickets are capped a day by --ticket-cap (default 126).
  --vantage <id>  --identity <dir>  --hold <dir>  --out <dir>  --catalog <file>  --url <object>
  --bytes <n> (65536)  --netns <name> (default none)  --map-key <file>  --ticket-cap <n> (126)
  --keep-days <n> (14)

RUN OPTIONS:
  --iface <name>              interface to create (required)
  --config <file>             WireGuard-style .conf (required)
  --exit-route <spec>         multihop chain, ordered, comma separated:
                              <pubkey>@<entry|relay|exit>[@<host:port>]
  --stats <file>              append a JSON snapshot per line (moved to <file>.1 at 8 MiB)
  --stats-interval <secs>     snapshot period (default 1)
  --threads <n>               data-plane threads (default 1; more lift one peer's throughput
                              at some extra CPU per Gbit)
  --mesh <dir>                mesh state directory (mesh.json); needs a build with --features mesh

MESH (a build with --features mesh; talks to the running `zq run --mesh`):
  zq mesh on|off|status [--json]
  zq exit on [--engine=kernel|netstack] | off
  zq exits | zq exits order <name>... | zq exits use <name|grant-id|fleet>
  zq name public on|off
  zq share create <exit> [--device] [--days n] [--max n] | list | revoke <grant> | accept <link|code>
)USAGE";
}  // namespace

// The view's length was fixed when the constant was built from the literal, so no work is done per
// call and every call returns the same view.
std::string_view usage_text() { return kUsage; }

}  // namespace zq::cli
