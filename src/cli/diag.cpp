/*
 * Renders `zq diag`. render_diag lists the interfaces to read, fetches each device over UAPI, and
 * for every peer builds a NetdiagInput with the device MTU and runs the diagnosis. Each report is
 * then written either as one JSON line or as an indented text block. The may_switch and may_claim
 * flags and the hint line are derived from the report's verdict, layer and confidence. In text
 * mode an evidence block is appended from the first run directory that holds a fresh
 * evidence.counts file. The wall clock is read once, so every peer is judged against the same
 * time.
 */
#include "cli/diag.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "cli/netdiag_input.h"
#include "cli/show.h"
#include "tunnel/key_text.h"

namespace zq::cli {

std::vector<std::string> default_run_dirs(const std::optional<std::string>& dir) {
  if (dir) return {*dir};
  return {"/var/run/quorvelle", "/etc/quorvelle"};
}

service::ReasonCode diagnosis_reason(const NetdiagReport& report) {
  // The verdict is passed as its raw number, together with whether the layer is unknown and
  // whether the confidence is Confirmed.
  return service::diagnosis_reason(static_cast<uint8_t>(report.state),
                                   report.layer == NetdiagLayer::Unknown,
                                   report.confidence == NetdiagConfidence::Confirmed);
}

bool is_counter_key(std::string_view word) {
  if (word.empty() || word.size() > 24) return false;
  for (char c : word)
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}

std::optional<uint32_t> parse_digits_u32(std::string_view word) {
  // Accumulating in 64 bits lets a value of up to ten digits be read before the range check;
  // "4294967296" is rejected and "007" gives 7.
  if (word.empty() || word.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xffffffffULL) return std::nullopt;
  return static_cast<uint32_t>(v);
}

std::optional<std::string> parse_evidence_line(std::string_view line) {
  std::vector<std::string_view> words;
  size_t start = 0;
  for (;;) {
    // Splits on single blanks, so two blanks in a row make an empty word that fails both the key
    // and the digit checks.
    const size_t sp = line.find(' ', start);
    words.push_back(line.substr(start, sp == std::string_view::npos ? sp : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  // For example "tcp ok 12" becomes "  tcp ok 12\n"; the count is re-printed, which drops leading
  // zeros.
  if (words.size() == 3 && is_counter_key(words[0]) && is_counter_key(words[1])) {
    if (auto n = parse_digits_u32(words[2]))
      return fmt::format("  {} {} {}\n", words[0], words[1], *n);
  }
  if (words.size() == 2 && words[0] == "unseen") {
    if (auto n = parse_digits_u32(words[1])) return fmt::format("  unseen {}\n", *n);
  }
  return std::nullopt;
}

std::string json_string(std::string_view text) { return quote_text(text, QuoteStyle::Json); }

namespace {

using V = NetdiagVerdict;

bool may_switch(const NetdiagReport& r) {
  // A silent switch is allowed only for the three blocked verdicts, and never when the confidence
  // is Local.
  const bool blocked = r.state == V::BlockedAtHandshake || r.state == V::BlockedAfterHandshake ||
                       r.state == V::ExitUnreachable;
  return blocked && r.confidence != NetdiagConfidence::Local;
}

bool may_claim(const NetdiagReport& r) {
  // An interference claim needs a verdict other than Working or Idle, a known layer and Confirmed
  // confidence.
  return r.state != V::Working && r.state != V::Idle && r.layer != NetdiagLayer::Unknown &&
         r.confidence == NetdiagConfidence::Confirmed;
}

// Reasons worth asking the support chat about.
bool wants_hint(service::ReasonCode code) {
  using R = service::ReasonCode;
  // Any reason code not listed here gets no "zq ask" hint line.
  switch (code) {
    case R::NetDegraded:
    case R::NetBlockedAtHandshake:
    case R::NetBlockedAfterHandshake:
    case R::NetMtuBlackhole:
    case R::NetExitUnreachable:
    case R::NetInterference:
    case R::NetLivenessFailed:
    case R::CpDnsBlocked:
      return true;
    default:
      return false;
  }
}

const char* flag(bool b) { return b ? "true" : "false"; }

NetdiagReport report_of(const uapi::UapiDevice& dev, const uapi::UapiPeer& peer, bool underlay_up,
                        int64_t now_sec) {
  // The device's MTU replaces the path MTU taken from the peer.
  NetdiagInput in = netdiag_input_from_peer(peer, underlay_up, now_sec);
  in.path_mtu = dev.mtu;
  return diagnose(in);
}

void json_lines(std::string& out, std::string_view iface, const uapi::UapiDevice& dev,
                bool underlay_up, int64_t now_sec) {
  for (const auto& peer : dev.peers) {
    const NetdiagReport r = report_of(dev, peer, underlay_up, now_sec);
    std::string because;
    // The reasons are joined with commas as JSON strings to form the "because" array.
    for (const auto& s : r.because) because += (because.empty() ? "" : ",") + json_string(s);
    // A device with no peers adds no JSON lines at all, whereas the text form prints "no peers".
    out += fmt::format(
        "{{\"iface\":{},\"peer\":{},\"state\":{},\"layer\":{},\"confidence\":{},"
        "\"may_switch\":{},\"may_claim_interference\":{},\"mtu_probe_warranted\":{},"
        "\"liveness_probe_warranted\":{},\"because\":[{}]}}\n",
        json_string(iface), json_string(tunnel::key_to_base64(peer.public_key)),
        json_string(verdict_name(r.state)), json_string(layer_name(r.layer)),
        json_string(confidence_name(r.confidence)), flag(may_switch(r)), flag(may_claim(r)),
        flag(r.mtu_probe_warranted), flag(r.liveness_probe_warranted), because);
  }
}

void text_block(std::string& out, std::string_view iface, const uapi::UapiDevice& dev,
                bool underlay_up, int64_t now_sec) {
  out += fmt::format("interface: {}\n", iface);
  if (dev.peers.empty()) {
    out += "  no peers\n";
    return;
  }
  for (const auto& peer : dev.peers) {
    const NetdiagReport r = report_of(dev, peer, underlay_up, now_sec);
    out += fmt::format("\n  peer: {}\n", tunnel::key_to_base64(peer.public_key));
    out += fmt::format("    state: {}\n", verdict_name(r.state));
    out += fmt::format("    layer: {}\n", layer_name(r.layer));
    out += fmt::format("    confidence: {}\n", confidence_name(r.confidence));
    for (const auto& s : r.because) out += fmt::format("    because: {}\n", s);
    out += fmt::format("    may switch silently: {}\n", flag(may_switch(r)));
    out += fmt::format("    may claim interference: {}\n", flag(may_claim(r)));
    // An MTU ladder result, when present, is shown in place of the suggestion to run one.
    if (peer.mtu_ladder)
      out += fmt::format("    mtu ladder: {}\n", *peer.mtu_ladder);
    else if (r.mtu_probe_warranted)
      out += "    next: an MTU ladder would separate a blackhole from a rate limit\n";
    if (r.liveness_probe_warranted)
      out += "    next: a liveness probe would separate quiet from blocked\n";
    // The hint uses the same reason code that diagnosis_reason gives, so an allowed interference
    // claim maps to its own code.
    const service::ReasonCode code = diagnosis_reason(r);
    if (wants_hint(code))
      out += fmt::format("    hint: zq ask \"why {}\"\n", service::reason_code_str(code));
    if (!peer.peer_packets_received_from_us)
      out += "    note: no ledger from the far end yet; uplink loss is unmeasurable\n";
    if (!peer.exit_packets_received_from_us)
      out += "    note: no exit ledger; on a chain no single hop can be named\n";
  }
}

// The agent's evidence counts from the first run directory with a fresh readable file; nothing
// when that file does not start with the "v1" line.
std::optional<std::string> evidence_block(const std::vector<std::string>& run_dirs, WallTime now) {
  for (const auto& dir : run_dirs) {
    std::string path = dir;
    // Appends "/" only when the directory lacks one; an empty directory gives the bare file name.
    if (!path.empty() && path.back() != '/') path += '/';
    path += "evidence.counts";
    // A stale or unreadable file moves on to the next directory.
    auto text = read_fresh_file(path, now);
    if (!text) continue;
    std::vector<std::string_view> lines;
    std::string_view rest = *text;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      std::string_view l = rest.substr(0, nl);
      // A trailing CR is removed only from lines that end with a newline.
      if (nl != std::string_view::npos && !l.empty() && l.back() == '\r') l.remove_suffix(1);
      lines.push_back(l);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    // The first fresh file decides: a wrong header gives no block at all rather than trying the
    // next directory.
    if (lines.empty() || lines[0] != "v1") return std::nullopt;
    std::string block =
        "evidence: observations by road class and outcome, since the daemon started\n";
    bool any = false;
    for (size_t i = 1; i < lines.size(); ++i) {
      if (auto l = parse_evidence_line(lines[i])) {
        block += *l;
        any = true;
      }
    }
    if (!any) block += "  none yet\n";
    return block;
  }
  return std::nullopt;
}

}  // namespace

tl::expected<std::string, std::string> render_diag(const DiagOptions& o) {
  auto listed = uapi::interfaces_to_read(o.iface, o.socket_dir);
  if (!listed) return tl::make_unexpected(listed.error());
  const std::vector<std::string>& ifaces = *listed;
  // No running interfaces means empty output and success.
  if (ifaces.empty()) return std::string();
  const WallTime now = o.now ? *o.now : WallTime::now();

  std::string out;
  for (size_t i = 0; i < ifaces.size(); ++i) {
    auto dev = uapi::uapi_get(o.socket_dir, ifaces[i]);
    // One unreadable device fails the whole command, and the output gathered so far is dropped.
    if (!dev)
      return tl::make_unexpected(fmt::format("reading {}: {}", ifaces[i], dev.error().to_string()));
    if (o.json) {
      json_lines(out, ifaces[i], *dev, o.underlay_up, now.sec);
    } else {
      // A blank line separates the text blocks of successive interfaces.
      if (i != 0) out += '\n';
      text_block(out, ifaces[i], *dev, o.underlay_up, now.sec);
    }
  }
  // Evidence is shown only in text mode; the JSON form carries one line per peer and nothing else.
  if (!o.json) {
    if (auto block = evidence_block(o.run_dirs, now)) {
      out += '\n';
      out += *block;
    }
  }
  return out;
}

tl::expected<std::string, std::string> render_diag(const DiagCommand& command) {
  DiagOptions o;
  o.iface = command.iface;
  o.json = command.json;
  o.underlay_up = command.underlay_up;
  // The parsed command carries no run directory, so the defaults are used.
  o.run_dirs = default_run_dirs(std::nullopt);
  return render_diag(o);
}

}  // namespace zq::cli
