// zq-fuzz: cli
// Argument lists (NUL-separated words) through the command-line parser, or after "qlink" through
// the lab mode's own: neither may crash, every refusal must carry a text, and no accepted
// interface name may leave its directory.
#include "cli/command_line.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "cli/lab.h"

namespace {

void check_iface(const std::string& name) {
  if (!zq::cli::is_valid_interface_name(name) || name.find('/') != std::string::npos) std::abort();
}

// What the lab mode may start from: the three required values, the pairs complete, a 32-byte key.
void check_lab(std::span<const std::string> words) {
  const auto r = zq::cli::parse_lab_options(words);
  if (!r) {
    if (r.error().empty()) std::abort();
    return;
  }
  check_iface(r->iface);
  if (r->renew_dir.has_value() != r->renew_every.has_value()) std::abort();
  if (r->renew_every && *r->renew_every == 0) std::abort();
  if (r->tcp_ticket.has_value() != r->tcp_sk_pub.has_value()) std::abort();
  if (r->tcp_sk_pub) {
    const auto key = zq::base64url_decode(*r->tcp_sk_pub);
    if (!key || key->size() != 32 || !zq::base64url_decode(*r->tcp_ticket)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args = {"zq"};
  std::string word;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) args.push_back(word);

  if (args.size() >= 2 && args[1] == "qlink") {
    check_lab(std::span<const std::string>(args).subspan(2));
    return 0;
  }
  const auto r = zq::cli::parse_command_line(args);
  if (!r) {
    if (r.error().empty()) std::abort();
    return 0;
  }
  if (const auto* c = std::get_if<zq::cli::RunCommand>(&*r)) check_iface(c->iface);
  if (const auto* c = std::get_if<zq::cli::ShowCommand>(&*r); c && c->iface) check_iface(*c->iface);
  if (const auto* c = std::get_if<zq::cli::DiagCommand>(&*r); c && c->iface) check_iface(*c->iface);
  if (const auto* c = std::get_if<zq::cli::SetconfCommand>(&*r)) check_iface(c->iface);
  if (const auto* c = std::get_if<zq::cli::SetCommand>(&*r)) {
    check_iface(c->iface);
    if (c->pairs.empty()) std::abort();
    for (const auto& p : c->pairs)
      if (p.find('=') == std::string::npos || p.find('\n') != std::string::npos) std::abort();
  }
  if (const auto* c = std::get_if<zq::cli::UpCommand>(&*r)) {
    check_iface(c->iface);
    if (c->fwmark == 0 && !c->http_selftest) std::abort();
  }
  if (const auto* c = std::get_if<zq::cli::ProbeCommand>(&*r)) {
    check_iface(c->iface);
    if (c->bytes == 0 || c->bytes > 4194304 || c->fwmark == 0) std::abort();
  }
  return 0;
}
