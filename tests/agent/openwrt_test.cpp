// The OpenWrt files under packaging/openwrt/, checked as far as this machine can run them: the
// shell scripts through shellcheck, the init script under a stand-in of rc.common that records
// procd's calls, the rpcd plugin's list against the client's verbs, and its call, run as rpcd
// runs it, against the control-socket server in a private mount namespace.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "agent/ctl_protocol.h"
#include "agent/ctl_server.h"
#include "files_util.h"

namespace zq::agent {
namespace {

namespace fs = std::filesystem;
using json::Json;

std::string root() { return std::string(ZQ_SOURCE_DIR) + "/packaging/openwrt"; }
std::string plugin() { return root() + "/usr/libexec/rpcd/quorvelle"; }

int shell_status(const std::string& command) {
  const int s = std::system(command.c_str());
  return WIFEXITED(s) ? WEXITSTATUS(s) : -1;
}

TEST(OpenWrt, ShellScriptsPassShellcheck) {
  EXPECT_EQ(shell_status("shellcheck -s sh '" + root() + "/etc/init.d/zq' '" + plugin() + "' '" +
                         ZQ_SOURCE_DIR + "/tests/agent/openwrt/rc.common'"),
            0);
}

TEST(OpenWrt, InitScriptStartsTheAgentUnderProcd) {
  char tmpl[] = "/tmp/zq-procd-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string log = std::string(tmpl) + "/procd.log";
  ASSERT_EQ(shell_status("PROCD_LOG='" + log + "' sh '" + ZQ_SOURCE_DIR +
                         "/tests/agent/openwrt/rc.common' '" + root() + "/etc/init.d/zq' start"),
            0);
  EXPECT_EQ(test::slurp(log),
            "open_instance \n"
            "set_param command /usr/bin/zq up --ctl --platform openwrt --state /etc/quorvelle "
            "--run-dir /var/run/zq --http-port 0\n"
            "set_param respawn\n"
            "set_param stdout 1\n"
            "set_param stderr 1\n"
            "close_instance \n");
  fs::remove_all(tmpl);
}

Json listed() {
  const std::string out = test::command_output("sh '" + plugin() + "' list | jq -c .");
  return Json::parse(out, nullptr, false);
}

TEST(OpenWrt, PluginListsExactlyTheVerbsWithTheirArguments) {
  const Json list = listed();
  ASSERT_TRUE(list.is_object());
  std::set<std::string> names;
  for (const auto& [verb, args] : list.items()) names.insert(verb);
  EXPECT_EQ(names, std::set<std::string>(kCtlVerbs.begin(), kCtlVerbs.end()));
  for (const auto& [verb, args] : list.items()) {
    SCOPED_TRACE(verb);
    auto r = parse_ctl_invocation(verb, "{}", true);
    EXPECT_TRUE(r || r.error() != "unknown_cmd");
    // A name the verb does not know is refused as such.
    EXPECT_EQ(parse_ctl_invocation(verb, R"({"zz":1})", true).error(), "bad_request");
  }
  // The arguments of each verb with a value of their type: text "str", a 32-bit number 0, a
  // flag false.
  const Json want = Json::parse(R"({"status":{},"locations":{},"location_set":{"loc":"str"},
      "reconnect":{},"pause":{"secs":0,"until_resume":false},"resume":{},
      "remote_location":{"allow":false},"pair_begin":{},"pair_end":{},
      "link_preview":{"account":"str"},"link_commit":{"account":"str","release_device":"str"},
      "signout":{},"identity_replace":{},"account_create":{},"settings":{},
      "settings_set":{"hops":"str","rotation":"str","network_aware":false,"dns":"str"}})");
  EXPECT_EQ(list, want);
  // Each named argument reads as a field of its verb (an unknown one would be "bad_request").
  const std::string account = R"("0123456789abcdef0123456789abcdef")";
  for (const auto& [verb, line] : std::vector<std::pair<std::string, std::string>>{
           {"location_set", R"({"loc":"fra"})"},
           {"pause", R"({"secs":60,"until_resume":false})"},
           {"remote_location", R"({"allow":false})"},
           {"link_commit",
            R"({"account":)" + account + R"(,"release_device":")" + std::string(64, 'a') + R"("})"},
           {"settings_set",
            R"({"hops":"single","rotation":"off","network_aware":true,"dns":null})"}}) {
    SCOPED_TRACE(verb);
    auto r = parse_ctl_invocation(verb, line, true);
    EXPECT_TRUE(r) << r.error();
  }
}

TEST(OpenWrt, AclAndMenuNameOnlyListedMethods) {
  const Json list = listed();
  const Json acl = Json::parse(
      test::slurp(root() + "/usr/share/rpcd/acl.d/luci-app-quorvelle.json"), nullptr, false);
  const Json menu = Json::parse(
      test::slurp(root() + "/usr/share/luci/menu.d/luci-app-quorvelle.json"), nullptr, false);
  ASSERT_TRUE(acl.is_object());
  ASSERT_TRUE(menu.is_object());
  const Json& grant = acl["luci-app-quorvelle"];
  std::set<std::string> read, write;
  for (const auto& m : grant["read"]["ubus"]["quorvelle"]) read.insert(m.get<std::string>());
  for (const auto& m : grant["write"]["ubus"]["quorvelle"]) write.insert(m.get<std::string>());
  EXPECT_EQ(read, (std::set<std::string>{"status", "locations", "settings"}));
  for (const auto& m : write) EXPECT_TRUE(list.contains(m)) << m;
  for (const auto& m : read) EXPECT_FALSE(write.count(m)) << m;
  EXPECT_EQ(read.size() + write.size(), kCtlVerbs.size());
  EXPECT_EQ(menu["admin/services/quorvelle"]["action"]["path"], "quorvelle/status");
  EXPECT_TRUE(fs::exists(root() + "/www/luci-static/resources/view/quorvelle/status.js"));
}

// In a child with a mount namespace of its own and a tmpfs over the shared socket directory:
// serves a Contract on quor0's control socket and runs the plugin's call as rpcd runs it.
int call_status_in_private_mounts(const std::string& out_path) {
  if (::unshare(CLONE_NEWNS) != 0) return 77;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  fs::create_directories(device::kUapiSocketDir);
  if (::mount("tmpfs", device::kUapiSocketDir, "tmpfs", 0, "mode=0700") != 0) return 77;
  auto contract = std::make_shared<Contract>();
  char state[] = "/tmp/zq-rpcd-XXXXXX";
  if (::mkdtemp(state) == nullptr) return 10;
  contract->state_dir = state;
  contract->status_path = std::string(state) + "/status.json";
  contract->status = std::make_shared<StatusRecord>();
  auto server = CtlServer::start(contract, CtlServerConfig{}, system_agent_io());
  if (!server) return 11;
  const std::string bin_dir = fs::path(ZQ_BINARY).parent_path().string();
  // rpcd hands the call's arguments, with its session, on standard input.
  const int s =
      shell_status("echo '{\"ubus_rpc_session\":\"0123abcd\"}' | PATH='" + bin_dir +
                   ":/usr/bin:/bin' sh '" + plugin() + "' call status > '" + out_path + "'");
  server->reset();  // stops accepting, removes the socket
  fs::remove_all(state);
  return s;
}

TEST(OpenWrt, PluginCallReachesTheControlSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  ASSERT_EQ(fs::path(ZQ_BINARY).filename(), "zq");
  char tmpl[] = "/tmp/zq-call-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string out = std::string(tmpl) + "/out";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(call_status_in_private_mounts(out));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string line = test::slurp(out);
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  const Json reply = Json::parse(line, nullptr, false);
  ASSERT_TRUE(reply.is_object()) << line;
  EXPECT_EQ(reply["ok"], true) << line;
  EXPECT_TRUE(reply["data"].contains("state")) << line;
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace zq::agent
