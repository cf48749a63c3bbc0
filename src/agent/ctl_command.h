// `zq ctl`: one request to a running `zq up --ctl`, its reply printed as one line; and its rpcd
// form, the back end of the router's LuCI view, which always exits 0.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cli/dispatch.h"
#include "device/io/uapi_socket.h"

namespace zq::agent {

// The usage text, eight lines joined by line feeds, none after the last.
extern const std::string_view kCtlUsage;

// Where the command looks; tests point both elsewhere.
struct CtlPlaces {
  std::string socket_dir = device::kUapiSocketDir;
  std::string shadow = "/etc/shadow";
};

// The `ctl` driver: the words after "ctl"; answers the exit status.
int ctl_command(std::span<const std::string> args, const cli::Streams& io,
                const CtlPlaces& places = {});

// Whether the shadow file's text gives root a password: its first line beginning "root:" has a
// second ":"-separated field that is not empty.
bool root_has_password(std::string_view shadow);

}  // namespace zq::agent
