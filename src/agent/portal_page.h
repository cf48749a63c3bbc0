// The two texts the status page server hands out: the page itself and the RouterOS routing
// script. Both are fixed at build time except the script's header (its mode and the
// container's address).
#pragma once

#include <string>
#include <string_view>

namespace zq::agent {

// One self-contained HTML document (inline style and script) that talks only to the server's
// own routes and inserts every text it shows as text, never as markup.
std::string_view status_page_html();

// The value of the query's first "mode=" parameter (parameters split at "&", not decoded);
// "devices" when there is none or it is not "all", "devices", "services" or "rules".
std::string script_mode(std::string_view query);

// The script for `mode` (normalised as script_mode does) and the page address "http://{ip}/" or
// "http://{ip}:{port}/", whose host becomes the container's address zqCT.
std::string routing_script(std::string_view mode, std::string_view page_url);

}  // namespace zq::agent
