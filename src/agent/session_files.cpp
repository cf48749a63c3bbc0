#include "agent/session_files.h"

#include <string>

#include "agent/startup.h"
#include "base/file_read.h"
#include "cli/config_file.h"

namespace zq::agent {

std::optional<std::string> read_text_file(const std::string& path) {
  auto text = read_file_if_exists(path);
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

std::optional<std::string> read_state_text(const std::string& dir, std::string_view name) {
  return read_text_file(dir + "/" + std::string(name));
}

std::optional<json::Json> parse_hop(std::string_view text) {
  auto value = json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  const auto it = value->find("hop");
  if (it == value->end() || !it->is_object()) return std::nullopt;
  return *it;
}

namespace {

// A line that reads "PostQuantum=require" once every blank is gone.
bool wants_post_quantum(std::string_view conf) {
  while (!conf.empty()) {
    const size_t end = conf.find('\n');
    const std::string_view line = conf.substr(0, end);
    std::string packed;
    for (const char c : line)
      if (c != ' ' && c != '\t' && c != '\r' && c != '\v' && c != '\f') packed += c;
    if (packed == "PostQuantum=require") return true;
    if (end == std::string_view::npos) break;
    conf.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

std::optional<SavedSessionMarks> mark_escalated_session(std::string_view conf,
                                                        std::optional<std::string_view> hop) {
  if (conf.substr(0, kEscalatedSessionLine.size()) == kEscalatedSessionLine) return std::nullopt;
  if (!cli::parse_config(conf)) return std::nullopt;
  SavedSessionMarks marks;
  marks.carrier_hop = hop && parse_hop(*hop).has_value();
  marks.pq_wanted = wants_post_quantum(conf);
  return marks;
}

}  // namespace zq::agent
