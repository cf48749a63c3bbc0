/*
 * Produces the two texts the agent's local status server hands out: a fixed HTML status page and a
 * RouterOS script that routes LAN traffic through the container. The page is one constant returned
 * as it is, and its inline script fills itself in by polling the server's JSON routes. The routing
 * script is built on each request. script_mode picks the mode out of a raw query string.
 * routing_script then writes a header that sets the globals zqLAN, zqBR, zqWAN and zqCT, and
 * appends the fixed routing set and the read-only IPv6 check, which both read those globals. Both
 * functions fall back to "devices" for any mode outside kModes.
 */
#include "agent/portal_page.h"

#include <fmt/format.h>

#include <array>

namespace zq::agent {
namespace {

// The only mode words accepted, compared exactly and case-sensitively by is_mode. The routing
// set's own zqLAN check in RouterOS lists the same four words, so a header produced here never
// trips that check.
constexpr std::array<std::string_view, 4> kModes = {"all", "devices", "services", "rules"};

// Served unchanged. Its script fetches /status on load and every 5 s, loads /settings once the
// first status call settles, and posts to /exit and /settings. Every value is written through
// textContent or built elements. Worked cases: waitText(125) rounds 125/60 to "2m", and
// waitText(45.4) gives "45s". A "pro" account (rank 1) sees a location with min_tier "premium"
// (rank 2) disabled and labelled " · premium", and an unknown tier word ranks as free. The
// three-server option stays enabled only for "premium", or when it is already the saved choice.
// After a location is chosen, status is refreshed 2 s later.
constexpr std::string_view kPage = R"zqpage(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<title>Quorvelle — this router</title>
<style>
:root { color-scheme: light dark; --bg: #f6f7f9; --card: #ffffff; --fg: #1b1f24; --muted: #5b6470;
  --line: #d9dde3; --accent: #2458c6; --warn: #9a5b00; --bad: #b3261e; }
@media (prefers-color-scheme: dark) {
  :root { --bg: #111418; --card: #1b2027; --fg: #e7eaee; --muted: #9aa4b1; --line: #2e3540;
    --accent: #7aa7ff; --warn: #f0b45a; --bad: #ff8a80; }
}
body { margin: 0; background: var(--bg); color: var(--fg);
  font: 15px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; }
main { max-width: 720px; margin: 0 auto; padding: 16px; }
h1 { margin: 8px 0 0; font-size: 26px; }
h2 { font-size: 17px; margin: 0 0 8px; }
#sub { color: var(--muted); margin: 0 0 16px; }
section { background: var(--card); border: 1px solid var(--line); border-radius: 10px;
  padding: 14px 16px; margin: 0 0 14px; }
section.note { border-color: var(--warn); }
[hidden] { display: none !important; }
dl { display: grid; grid-template-columns: max-content 1fr; gap: 4px 16px; margin: 0; }
dt { color: var(--muted); }
dd { margin: 0; overflow-wrap: anywhere; }
#err { color: var(--bad); min-height: 1.2em; margin-top: 8px; overflow-wrap: anywhere; }
#paircode { font: 600 32px/1.2 ui-monospace, monospace; letter-spacing: 2px; margin-top: 8px; }
#locs { display: grid; grid-template-columns: repeat(auto-fill, minmax(180px, 1fr)); gap: 8px; }
button { font: inherit; color: inherit; background: var(--card); border: 1px solid var(--line);
  border-radius: 8px; padding: 8px 10px; cursor: pointer; text-align: left; }
button:disabled { opacity: .45; cursor: not-allowed; }
button.current { border: 2px solid var(--accent); }
button.loc span { display: block; font-weight: 600; }
button.loc small { color: var(--muted); }
label { display: block; margin: 6px 0; }
select { font: inherit; }
pre { white-space: pre-wrap; overflow-wrap: anywhere; font: 12px/1.4 ui-monospace, monospace;
  background: var(--bg); border: 1px solid var(--line); border-radius: 6px; padding: 8px; }
.muted { color: var(--muted); }
pre:empty { display: none; }
</style>
</head>
<body>
<main>
<h1>Quorvelle</h1>
<p id="sub">loading…</p>

<section id="pair" hidden>
<h2>Link this router</h2>
<p id="pairwarn"></p>
<div id="paircode"></div>
</section>

<section id="stall" class="note" hidden>
<h2>Connected, but nothing is getting through</h2>
<p id="stalltext"></p>
<p class="muted">Code: <span id="stallcode"></span></p>
</section>

<section id="cdnnote" class="note" hidden>
<h2>Backup route in use</h2>
<p>Your traffic is running over a content network because the direct route is blocked here.
The router returns to a direct route by itself when it works again.</p>
</section>

<section id="allowance" class="note" hidden>
<h2>Your data is running low</h2>
<p id="allowancetext"></p>
</section>

<section>
<h2>Status</h2>
<dl>
<dt>Account</dt><dd id="account">—</dd>
<dt>Plan</dt><dd id="tier">—</dd>
<dt>Exit</dt><dd id="exit">—</dd>
<dt>Route</dt><dd id="route">—</dd>
<dt>Servers</dt><dd id="servers">—</dd>
<dt>Session ends</dt><dd id="expires">—</dd>
<dt id="retrylabel" hidden>Reconnecting</dt><dd id="retry" hidden></dd>
<dt>Version</dt><dd id="version">—</dd>
</dl>
<div id="err"></div>
</section>

<section id="report" class="note" hidden>
<h2>Not getting through</h2>
<p>This location does not carry traffic from your network. Choose another location, or Smart
location to let the router pick one.</p>
<p class="muted">Report code: <span id="reportcode"></span></p>
</section>

<section>
<h2>Exit location</h2>
<div id="locs"></div>
<p id="pinned" class="muted" hidden>The exit is pinned by --location on the container's command
line; remove it there to choose here.</p>
</section>

<section id="settings">
<h2>Settings</h2>
<label>Servers
<select id="set-hops">
<option value="single">Single server</option>
<option value="automatic">Automatic (recommended)</option>
<option value="always">Always two servers</option>
<option value="always_three">Always three servers · Premium</option>
</select></label>
<label>Port rotation
<select id="set-rotation">
<option value="automatic">Automatic</option>
<option value="off">Off</option>
</select></label>
<label><input type="checkbox" id="set-network"> Network-aware routing</label>
<label><input type="checkbox" id="set-better"> Switch to better routes automatically</label>
<label><input type="checkbox" id="set-remote"> Changing the location from your account</label>
<p id="remote-pinned" class="muted" hidden>The exit is pinned on this router, so your account
cannot change it.</p>
<p id="remote-off" class="muted" hidden>Turned off on this router with --remote-location off.</p>
<button id="save" type="button">Save settings</button>
<span id="settings-msg"></span>
</section>

<section>
<h2>Send LAN devices through the tunnel</h2>
<p>On a MikroTik router that runs this app in a container, paste one of these scripts into the
router's terminal. It routes the chosen LAN traffic into the container and holds it back when
the tunnel is down.</p>
<button type="button" data-mode="devices">Named devices</button>
<button type="button" data-mode="services">Named services</button>
<button type="button" data-mode="all">Everything</button>
<pre id="script"></pre>
</section>

<section>
<h2>Tunnel</h2>
<pre id="show">the tunnel is not up yet</pre>
</section>
</main>
<script>
"use strict";
const $ = (id) => document.getElementById(id);
const put = (id, text) => { $(id).textContent = text; };
const shown = (id, on) => { $(id).hidden = !on; };
const ROADS = { udp: "Direct", transit: "Through a second server", cdn: "Backup route (CDN)",
  tcp: "Backup route (TCP)", meet: "Mesh" };
const STALLS = {
  "ne.pq_failed": "Post-quantum protection could not be set up on this network. The router keeps trying and, with Smart location, moves on to another location.",
  "ne.pq_unsupported": "The server offered no post-quantum protection. Smart location moves on by itself; otherwise choose another location."
};
const RANKS = { free: 0, pro: 1, premium: 2 };
const rank = (word) => Object.prototype.hasOwnProperty.call(RANKS, word) ? RANKS[word] : 0;
let status = null;
let settings = null;

async function getJson(path) {
  const r = await fetch(path, { cache: "no-store" });
  if (!r.ok) throw new Error(String(r.status));
  return r.json();
}

async function postJson(path, body) {
  const r = await fetch(path, { method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body) });
  let answer = null;
  try { answer = await r.json(); } catch (e) { answer = null; }
  return { ok: r.ok, status: r.status, body: answer };
}

function errorOf(answer) {
  if (answer && answer.body && typeof answer.body.error === "string") return answer.body.error;
  return answer ? String(answer.status) : "the agent is not answering";
}

function waitText(seconds) {
  const s = Math.max(0, Math.round(seconds));
  return s >= 60 ? Math.round(s / 60) + "m" : s + "s";
}

function locButton(label, small, disabled, current, id) {
  const b = document.createElement("button");
  b.type = "button";
  b.className = current ? "loc current" : "loc";
  b.disabled = disabled;
  b.dataset.id = id;
  const big = document.createElement("span");
  big.textContent = label;
  const note = document.createElement("small");
  note.textContent = small;
  b.append(big, note);
  b.addEventListener("click", () => choose(id));
  return b;
}

function renderLocations(st) {
  const pinned = !!st.pinned;
  const buttons = [locButton("Smart location",
    "Automatic — picks the best reachable location for you", pinned, !!st.smart, "smart")];
  for (const row of st.locations || []) {
    const tooHigh = rank(st.tier) < rank(row.min_tier);
    let small = row.country;
    if (!row.live) small += " · offline";
    if (tooHigh) small += " · " + row.min_tier;
    buttons.push(locButton(row.city || row.id, small, pinned || !row.live || tooHigh,
      !st.smart && row.id === st.location, row.id));
  }
  $("locs").replaceChildren(...buttons);
  shown("pinned", pinned);
  shown("remote-pinned", pinned);
}

function render(st) {
  status = st;
  put("sub", st.linked ? "linked and managed by your account" : "not linked to an account yet");
  put("account", st.linked ? "linked · ends " + (st.account_last4 || "????") : "not linked");
  put("tier", st.tier + (st.blocked ? " · blocked: " + st.blocked : ""));
  let exit = st.smart ? "Smart location" + (st.location ? " → " + st.location : "")
                      : (st.location || "not connected");
  if (st.stall) exit += " · not carrying";
  put("exit", exit);
  put("route", ROADS[st.road] || "—");
  shown("cdnnote", st.road === "cdn");
  put("servers", st.servers != null ? String(st.servers) : "—");
  put("version", st.version || "—");
  put("expires", st.session_expires ? new Date(st.session_expires * 1000).toLocaleString() : "—");
  shown("stall", !!st.stall);
  put("stallcode", st.stall || "");
  put("stalltext", STALLS[st.stall] || "");
  shown("allowance", !!st.allowance);
  put("allowancetext", st.allowance_pct != null
    ? "About " + st.allowance_pct + "% of your data is left." : (st.allowance || ""));
  shown("report", !!st.offer_switch);
  put("reportcode", st.report_code || "");
  const now = Date.now() / 1000;
  const retrying = st.retry_at > now;
  shown("retrylabel", retrying);
  shown("retry", retrying);
  put("retry", retrying ? (st.blocked_reason || "cp.unreachable") + " · retrying in " +
    waitText(st.retry_at - now) : "");
  const pairing = !st.linked && !!st.pair_code;
  shown("pair", pairing);
  put("pairwarn", pairing ? (st.pair_text || "").split("\n")
    .filter((line) => !line.startsWith("CODE ")).join(" ") : "");
  put("paircode", pairing ? st.pair_code : "");
  put("err", st.error || "");
  put("show", st.show || "the tunnel is not up yet");
  renderLocations(st);
  limitThree();
}

async function refresh() {
  try { render(await getJson("/status")); } catch (e) { put("sub", "the agent is not answering"); }
}

async function choose(id) {
  let answer = null;
  try { answer = await postJson("/exit", { location: id }); } catch (e) { answer = null; }
  if (!answer || !answer.ok) { put("err", errorOf(answer)); return; }
  put("exit", id + " (switching…)");
  setTimeout(refresh, 2000);
}

function limitThree() {
  const three = $("set-hops").querySelector('option[value="always_three"]');
  three.disabled = !((status && status.tier === "premium") ||
    (settings && settings.hops === "always_three"));
}

async function loadSettings() {
  try { settings = await getJson("/settings"); } catch (e) { return; }
  $("set-hops").value = settings.hops;
  $("set-rotation").value = settings.rotation;
  $("set-network").checked = !!settings.network_aware;
  $("set-better").checked = !!settings.auto_switch;
  $("set-remote").checked = !!settings.remote_location;
  $("set-remote").disabled = !settings.remote_available;
  shown("remote-off", !settings.remote_available);
  limitThree();
}

async function saveSettings() {
  const body = { hops: $("set-hops").value, rotation: $("set-rotation").value,
    network_aware: $("set-network").checked, auto_switch: $("set-better").checked };
  if (!$("set-remote").disabled) body.remote_location = $("set-remote").checked;
  let answer = null;
  try { answer = await postJson("/settings", body); } catch (e) { answer = null; }
  if (answer && answer.ok) {
    put("settings-msg", "Saved.");
    loadSettings();
  } else {
    put("settings-msg", "Not saved (" + errorOf(answer) + ")");
  }
}

async function fetchScript(mode) {
  try {
    const r = await fetch("/script?mode=" + encodeURIComponent(mode), { cache: "no-store" });
    put("script", await r.text());
  } catch (e) { put("script", "the agent is not answering"); }
}

$("save").addEventListener("click", saveSettings);
for (const b of document.querySelectorAll("button[data-mode]"))
  b.addEventListener("click", () => fetchScript(b.dataset.mode));
refresh().then(loadSettings);
setInterval(refresh, 5000);
</script>
</body>
</html>
)zqpage";

// The set acts on the globals only, so that it reads the same for every mode.
constexpr std::string_view kRoutingSet = R"zqset(# >>> quorvelle LAN routing set >>>
# zqLAN says what goes through the tunnel (all, devices, services or rules), zqBR is the LAN
# bridge, zqWAN the interface list of the internet interface and zqCT the container's address on
# veth-quor. Every object added below carries a comment beginning "quorvelle", and the set first
# removes its earlier copy, so pasting it a second time changes nothing.
{
:global zqLAN; :global zqBR; :global zqWAN; :global zqCT
:if (!($zqLAN = "all" || $zqLAN = "devices" || $zqLAN = "services" || $zqLAN = "rules")) do={ :error "quorvelle: zqLAN must be all, devices, services or rules: paste the whole script again" }
:if ([:len [/interface veth find where name="veth-quor"]] != 1) do={ :error "quorvelle: there must be exactly one veth named veth-quor: install the container in its default private mode first" }
:if ([:len [/interface bridge port find where interface="veth-quor"]] > 0) do={ :error "quorvelle: veth-quor is a bridge port (the lan install mode): remove it from the bridge or reinstall in private mode" }
:if ([:len [/interface find where name=$zqBR]] = 0) do={ :error ("quorvelle: no interface named " . $zqBR . ": set :global zqBR to your LAN bridge and paste again") }
:if ([:len [/interface list find where name=$zqWAN]] = 0) do={ :error ("quorvelle: no interface list named " . $zqWAN . ": set :global zqWAN to the list of your internet interface and paste again") }
:if ([:len [/interface list member find where list=$zqWAN]] = 0) do={ :error ("quorvelle: the interface list " . $zqWAN . " is empty, so the kill switch would drop nothing: add your internet interface to it") }

/ip firewall mangle remove [find where comment~"^quorvelle"]
/ip firewall filter remove [find where comment~"^quorvelle"]
/ip firewall nat remove [find where comment~"^quorvelle"]
/ipv6 firewall filter remove [find where comment~"^quorvelle"]
/routing rule remove [find where comment~"^quorvelle"]
/ip route remove [find where routing-table="via-quor" && static]
/ip firewall address-list remove [find where list="quorvelle-direct"]

:if ([:len [/routing table find where name="via-quor"]] = 0) do={ /routing table add name="via-quor" fib comment="quorvelle routing table" }
/ip route add dst-address=0.0.0.0/0 gateway=$zqCT routing-table="via-quor" comment="quorvelle via the container"
/ip route add dst-address=0.0.0.0/0 blackhole distance=250 routing-table="via-quor" comment="quorvelle kill switch: no tunnel, no internet"
/routing rule add routing-mark="via-quor" table="via-quor" action=lookup-only-in-table comment="quorvelle mark via-quor"

/ip firewall address-list add list="quorvelle-direct" address=10.0.0.0/8 comment="quorvelle private range"
/ip firewall address-list add list="quorvelle-direct" address=172.16.0.0/12 comment="quorvelle private range"
/ip firewall address-list add list="quorvelle-direct" address=192.168.0.0/16 comment="quorvelle private range"

:if ($zqLAN = "all") do={
/ip firewall mangle add chain=prerouting in-interface=$zqBR dst-address-type=!local dst-address-list=!quorvelle-direct action=mark-routing new-routing-mark="via-quor" passthrough=no comment="quorvelle mark everything"
/ip firewall filter add chain=forward in-interface=$zqBR out-interface-list=$zqWAN dst-address-list=!quorvelle-direct action=drop comment="quorvelle kill switch everything"
}
:if ($zqLAN = "devices") do={
/ip firewall mangle add chain=prerouting in-interface=$zqBR src-address-list="quor-clients" dst-address-type=!local dst-address-list=!quorvelle-direct action=mark-routing new-routing-mark="via-quor" passthrough=no comment="quorvelle mark named devices"
/ip firewall filter add chain=forward in-interface=$zqBR src-address-list="quor-clients" out-interface-list=$zqWAN dst-address-list=!quorvelle-direct action=drop comment="quorvelle kill switch named devices"
:if ([:len [/ip firewall address-list find where list="quor-clients"]] = 0) do={ :put "quorvelle: nothing is sent through the tunnel yet. Name a device with: /ip firewall address-list add list=quor-clients address=<its LAN address>" }
}
:if ($zqLAN = "services") do={
:if ([:len [/ip firewall address-list find where list="quor-dst"]] = 0) do={
/ip firewall address-list add list="quor-dst" address=91.108.4.0/22 comment="quorvelle telegram"
/ip firewall address-list add list="quor-dst" address=149.154.160.0/20 comment="quorvelle telegram"
/ip firewall address-list add list="quor-dst" address=157.240.0.0/16 comment="quorvelle meta/whatsapp"
/ip firewall address-list add list="quor-dst" address=31.13.64.0/18 comment="quorvelle meta/whatsapp"
}
/ip firewall mangle add chain=prerouting in-interface=$zqBR dst-address-list="quor-dst" action=mark-routing new-routing-mark="via-quor" passthrough=no comment="quorvelle mark named services"
/ip firewall filter add chain=forward in-interface=$zqBR dst-address-list="quor-dst" out-interface-list=$zqWAN action=drop comment="quorvelle kill switch named services"
}

/ip firewall filter add chain=forward in-interface="veth-quor" connection-state=new src-address=("!" . $zqCT) action=drop comment="quorvelle only the container leaves veth-quor"
/ip firewall nat add chain=srcnat out-interface="veth-quor" action=masquerade comment="quorvelle LAN to the container"
/ip firewall mangle add chain=forward in-interface=$zqBR out-interface="veth-quor" protocol=tcp tcp-flags=syn tcp-mss=1337-65535 action=change-mss new-mss=1336 passthrough=yes comment="quorvelle MSS to the container"
/ip firewall mangle add chain=forward in-interface="veth-quor" out-interface=$zqBR protocol=tcp tcp-flags=syn tcp-mss=1337-65535 action=change-mss new-mss=1336 passthrough=yes comment="quorvelle MSS from the container"
:local zqFT [/ip firewall filter find where action=fasttrack-connection]
:if ([:len $zqFT] > 0) do={
/ip firewall filter add chain=forward in-interface=$zqBR out-interface="veth-quor" connection-state=established,related action=accept place-before=[:pick $zqFT 0] comment="quorvelle no FastTrack to the container"
:set zqFT [/ip firewall filter find where action=fasttrack-connection]
/ip firewall filter add chain=forward in-interface="veth-quor" out-interface=$zqBR connection-state=established,related action=accept place-before=[:pick $zqFT 0] comment="quorvelle no FastTrack from the container"
}

:if ($zqLAN = "all") do={
:foreach zqA in=[/ip address find where interface=$zqBR] do={
:local zqIP [/ip address get $zqA address]
:set zqIP [:toip [:pick $zqIP 0 [:find $zqIP "/"]]]
:foreach zqN in=[/ip dhcp-server network find] do={
:if ($zqIP in [/ip dhcp-server network get $zqN address]) do={
:local zqOld [:tostr [/ip dhcp-server network get $zqN dns-server]]
:if ($zqOld != "1.1.1.1;8.8.8.8") do={
/ip dhcp-server network set $zqN dns-server=1.1.1.1,8.8.8.8
:put ("quorvelle: DHCP DNS servers " . $zqOld . " changed to 1.1.1.1,8.8.8.8")
}
}
}
}
:local zqV6 [/ipv6 firewall filter find]
:if ([:len $zqV6] > 0) do={
/ipv6 firewall filter add chain=forward in-interface=$zqBR out-interface-list=$zqWAN action=reject reject-with=icmp-no-route place-before=[:pick $zqV6 0] comment="quorvelle no IPv6 around the tunnel"
} else={
/ipv6 firewall filter add chain=forward in-interface=$zqBR out-interface-list=$zqWAN action=reject reject-with=icmp-no-route comment="quorvelle no IPv6 around the tunnel"
}
}

:foreach zqA in=[/ip address find where interface=$zqBR] do={
:local zqIP [/ip address get $zqA address]
:local zqD1 [:find $zqIP "."]
:local zqD2 [:find $zqIP "." $zqD1]
:local zqD3 [:find $zqIP "." $zqD2]
:local zqNet [:pick $zqIP 0 ($zqD3 + 1)]
/ip firewall connection remove [find where src-address~("^" . $zqNet)]
}
:put ("quorvelle: LAN routing applied: mode " . $zqLAN . ", bridge " . $zqBR . ", internet list " . $zqWAN)
}
# <<< quorvelle LAN routing set <<<
)zqset";

// Appended after the routing set; it changes nothing and only prints. It first looks for the
// reject rule that the set adds in "all" mode, found by its exact comment. Failing that, it looks
// for an active IPv6 default route in the main table. With no such route but a global IPv6 address
// and an enabled ND entry that advertises its MAC address, it warns that clients will stall. With
// such a route, it warns that traffic can leave around the tunnel and prints a refusing rule built
// from zqBR and zqWAN. Otherwise it reports that there is no IPv6 route.
constexpr std::string_view kIpv6Check =
    R"zqv6(# IPv6 check: changes nothing, only tells what IPv6 does around the tunnel.
{
:global zqBR; :global zqWAN
:if ([:len [/ipv6 firewall filter find where comment="quorvelle no IPv6 around the tunnel"]] > 0) do={
:put "quorvelle: IPv6: nothing from the LAN leaves over IPv6."
} else={
:local zqDef [/ipv6 route find where dst-address="::/0" && active && routing-table="main"]
:if ([:len $zqDef] = 0 && [:len [/ipv6 address find where global]] > 0 && [:len [/ipv6 nd find where disabled=no && advertise-mac-address]] > 0) do={
:put "quorvelle: WARNING: this router advertises itself as an IPv6 default router but has no IPv6 route to the internet: LAN clients will stall on every IPv6 destination."
} else={
:if ([:len $zqDef] > 0) do={
:put ("quorvelle: WARNING: the selection also reaches the internet over IPv6, around the tunnel. To refuse it: /ipv6 firewall filter add chain=forward in-interface=" . $zqBR . " out-interface-list=" . $zqWAN . " action=reject reject-with=icmp-no-route comment=quorvelle-ipv6")
} else={
:put "quorvelle: IPv6: this router has no IPv6 route to the internet."
}
}
}
}
)zqv6";

// A linear scan over the four words. An empty view, or any difference in case or length, gives
// false, which both callers turn into "devices".
bool is_mode(std::string_view m) {
  // Each element is copied as a string_view, which is only a pointer and a length, so the loop
  // copies no text.
  for (std::string_view k : kModes)
    if (k == m) return true;
  return false;
}

// The page address without "http://", its trailing "/" and its port.
std::string_view container_address(std::string_view url) {
  if (url.substr(0, 7) == "http://") url.remove_prefix(7);
  if (!url.empty() && url.back() == '/') url.remove_suffix(1);
  // With no colon, find gives npos and substr keeps the whole rest. With a colon, everything from
  // it onward (the port) is cut off.
  return url.substr(0, url.find(':'));
}

}  // namespace

// Returns the same constant on every call, so the page carries no per-request data and reads all
// state from the JSON routes at run time. The view refers to a string literal and stays valid for
// the whole run.
std::string_view status_page_html() { return kPage; }

// Walks the query one "&"-separated parameter at a time and stops at the first one that starts
// with "mode=". Only that first one counts: "x=1&mode=all" gives "all", but "mode=x&mode=all"
// gives "devices", because an invalid first value is not skipped. Values are not percent-decoded,
// so "mode=al%6C" also gives "devices".
std::string script_mode(std::string_view query) {
  while (!query.empty()) {
    // When no "&" is left, amp is npos, and the next line takes all of the remaining text as the
    // last parameter.
    size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    // An exact prefix test: "amode=all", or a bare "mode" without "=", is passed over and the walk
    // goes on.
    if (param.substr(0, 5) == "mode=") {
      std::string_view value = param.substr(5);
      // An empty value, as in "mode=", is not a mode word and falls back to "devices" like any
      // other unknown value.
      return std::string(is_mode(value) ? value : "devices");
    }
    // Without this break, npos + 1 wraps to zero, remove_prefix(0) removes nothing, and the loop
    // would test the same parameter forever.
    if (amp == std::string_view::npos) break;
    // Skips the parameter and its "&". An empty parameter from "&&" is simply tested and skipped
    // on the next pass.
    query.remove_prefix(amp + 1);
  }
  // Reached for an empty query, or for one in which no parameter starts with "mode=".
  return "devices";
}

// The appended set aborts with :error before changing anything when zqLAN, veth-quor, the bridge
// or the WAN list fail its checks. Otherwise it deletes every earlier object whose comment starts
// with "quorvelle" and rebuilds them, so a second paste leaves the same state. In table via-quor,
// the route to zqCT is preferred, and a blackhole at distance 250 takes over when that route is
// not usable. zqBR and zqWAN are fixed to "bridge" and "WAN" in the header; zqCT is the host taken
// from page_url.
std::string routing_script(std::string_view mode, std::string_view page_url) {
  // Normalised again so that a caller that skips script_mode still gets one of the four words.
  // Only these fixed words are ever placed inside the quotes of the :global zqLAN line.
  std::string_view m = is_mode(mode) ? mode : "devices";
  // The header assigns the globals before the set's block declares them with :global, so the set
  // sees these values. The set and the check are passed as arguments, not as part of the format
  // string, so their many RouterOS braces are copied as they are and never read as fmt
  // placeholders. The five arguments fill, in order, the mode in the comment, the mode in zqLAN,
  // zqCT, the set and the check.
  return fmt::format(
      "# Quorvelle LAN routing, generated by this router's own app (mode: {}).\n"
      "# Paste this into the terminal of the MikroTik router that routes your LAN. That router\n"
      "# must also run the Quorvelle container in the install's default private mode (veth-quor\n"
      "# on 172.31.254.0/30); otherwise the script refuses and changes nothing.\n"
      "# The container must run with --nat-lan, which rewrites the LAN onto the device's own /32\n"
      "# lease (not named here: it changes on every connect).\n"
      "# zqBR and zqWAN hold MikroTik's defaults; change them if your router differs.\n"
      "# Pasting this again replaces the earlier copy.\n"
      ":global zqLAN \"{}\"\n"
      ":global zqBR \"bridge\"\n"
      ":global zqWAN \"WAN\"\n"
      ":global zqCT \"{}\"\n"
      "\n"
      "{}\n"
      "{}",
      m, m, container_address(page_url), kRoutingSet, kIpv6Check);
}

}  // namespace zq::agent
