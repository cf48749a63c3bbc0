// `zq setconf <iface> <file>` and `zq set <iface> <key>=<value>...`: changes to a running tunnel
// through its UAPI socket and nothing else (no addresses, routes or hooks). Both send nothing
// when an earlier step fails; a failure the device reports leaves what it already applied.
#pragma once

#include <cstddef>
#include <string>
#include <tl/expected.hpp>

#include "cli/command_line.h"
#include "cli/config_to_uapi.h"

namespace zq::cli {

// No real configuration comes near this; a bigger file is refused rather than read into memory.
inline constexpr size_t kConfigFileCap = size_t{16} << 20;

// Reads a whole regular file of at most kConfigFileCap bytes as text. Errors: "reading {}: {}"
// (path, then the system error, "not a regular file" or "larger than 16 MiB").
tl::expected<std::string, std::string> read_config_text(const std::string& path);

// Reads and parses the file ("parsing {}: line {}: {}" for a bad line, before the device is
// contacted), then replaces the interface settings and all peers with it.
tl::expected<void, std::string> run_setconf(const SetconfCommand& command,
                                            const ApplyOptions& options);
// The same with the running devices' socket directory.
tl::expected<void, std::string> run_setconf(const SetconfCommand& command);

// Sends the arguments unchanged and in order as one "set" transaction; the device validates keys
// and values. An argument holding a line break is refused before anything is sent: it would
// become several lines, and an empty one would end the transaction early with the arguments
// after it silently dropped. Error: "setting {}: {}" (interface, the reason).
tl::expected<void, std::string> run_set(const SetCommand& command, const std::string& socket_dir);
// The same with the running devices' socket directory.
tl::expected<void, std::string> run_set(const SetCommand& command);

}  // namespace zq::cli
