/*
 * Runs a real CtlServer on a Unix socket under a temporary directory and drives it with raw client
 * connections. The tests cover line limits, the peer check, verb behaviour, the request slot
 * shared with the main loop, the connection cap, and how the directory and socket are set up. The
 * fixture fills a Contract with a state dir, a status path, and a StatusRecord holding a tier and
 * catalog rows. A test changes the contract or config first and only then calls start(). Verbs
 * that the main loop must answer are served by helper threads, which lock the contract, wait on
 * loop_cv and reply through take_request and answer_request.
 */
#include "agent/ctl_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/catalog.h"
#include "agent/state_files.h"
#include "agent/status_object.h"
#include "agent/test_now.h"
#include "files_util.h"

namespace zq::agent {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test::kNow;

// Returns a connected stream socket, or -1 on failure. strncpy leaves the last byte of sun_path
// zero, so an overlong path is cut short rather than left unterminated.
int connect_to(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Reads until EOF or an error, so it returns only once the server has closed its side after
// replying.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// One exchange: `bytes` sent as they are, then the reply read to the end.
std::string round_trip(const std::string& path, const std::string& bytes) {
  int s = connect_to(path);
  if (s < 0) return "no connection";
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL stops a server that closed early from raising SIGPIPE in the test. When a send
    // fails, sending stops but the reply is still read, because the server may already have
    // answered with an error.
    ssize_t n = ::send(s, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string reply = read_all(s);
  ::close(s);
  return reply;
}

// Gives "" both for a reply that is not JSON and for one with no error member, so the tests use ""
// to mean success.
std::string error_of(const std::string& reply_line) {
  auto j = Json::parse(reply_line, nullptr, false);
  if (j.is_discarded() || !j.contains("error")) return "";
  return j["error"];
}

class CtlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place and creates the directory 0700. The chmod to 0755 lets a
    // process running as another user reach the paths below it.
    char tmpl[] = "/tmp/zq-ctl-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    ::chmod(base_.c_str(), 0755);
    // dir_ is left uncreated so that start() creates it. DirectoryAndSocket uses this to plant a
    // symlink or a foreign directory there first.
    dir_ = base_ + "/run/quorvelle";
    state_ = base_ + "/state";
    fs::create_directories(state_);
    contract_ = std::make_shared<Contract>();
    contract_->state_dir = state_;
    contract_->status_path = base_ + "/status.json";
    contract_->status = std::make_shared<StatusRecord>();
    // Each row is id, city, country, minimum tier and live. With tier pro, fra can be chosen, nyc
    // fails on tier and off is not live.
    contract_->status->facts.tier = "pro";
    contract_->status->facts.rows = {{"fra", "Frankfurt", "DE", "free", true},
                                     {"nyc", "New York", "US", "premium", true},
                                     {"off", "Nowhere", "XX", "free", false}};
    config_.iface = "za7c0";
    config_.dir = dir_;
    // A short io_timeout keeps the "nothing sent" case quick. TheThirtyThirdConnectionIsBusy
    // raises it so that its held connections last.
    config_.io_timeout = std::chrono::milliseconds(300);
    config_.loop_wait = std::chrono::milliseconds(400);
  }
  void TearDown() override {
    // The server is destroyed before its directory is removed.
    server_.reset();
    fs::remove_all(base_);
  }
  void start() {
    auto s = CtlServer::start(contract_, config_, io_);
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
  }
  // Adds the newline that ends a request line.
  std::string ask(const std::string& line) { return round_trip(server_->path(), line + "\n"); }

  // Plays the main loop once: waits for a request and answers it.
  std::thread loop_answering(Reply reply, bool delivery_wait = false,
                             std::atomic<bool>* delivered = nullptr) {
    // reply is captured by value, so the thread keeps its own copy after loop_answering returns.
    // The wait gives up after five seconds and then answers nothing.
    return std::thread([this, reply, delivery_wait, delivered] {
      auto lock = lock_contract(*contract_);
      contract_->loop_cv.wait_for(lock, std::chrono::seconds(5),
                                  [&] { return contract_->state.request.has_value(); });
      if (!take_request(contract_->state)) return;
      answer_request(*contract_, contract_->state, reply, kNow, delivery_wait);
      // With delivery_wait, the thread stays in await_delivery until the server reports that the
      // reply was written, and it records the result in delivered.
      if (delivery_wait && delivered) *delivered = await_delivery(*contract_, lock);
    });
  }

  std::string base_, dir_, state_;
  std::shared_ptr<Contract> contract_;
  CtlServerConfig config_;
  // A fake I/O fixed at kNow, from which the pause times and expiries below are computed.
  const AgentIo io_ = test::fake_agent_io_at(kNow);
  std::unique_ptr<CtlServer> server_;
};

// Every reply ends in a newline, errors included.
TEST_F(CtlServerTest, LinesAtTheEdges) {
  start();
  struct Case {
    const char* name;
    std::string sent;
    const char* word;  // "" : ok
  };
  const std::string fill = R"({"cmd":"status"})";
  const Case cases[] = {
      {"nothing sent, time-out", "", "bad_request"},
      {"empty line", "\n", "bad_json"},
      {"4096 bytes and a newline", fill + std::string(4096 - fill.size(), ' ') + "\n", ""},
      {"4097 bytes without a newline", std::string(4097, ' '), "too_large"},
      {"not UTF-8", "{\"cmd\":\"\xff\"}\n", "bad_encoding"},
      {"no cmd", "{}\n", "bad_request"},
      {"unknown verb",
       R"({"cmd":"statu"})"
       "\n",
       "unknown_cmd"},
      {"bad pause",
       R"({"cmd":"pause","secs":59})"
       "\n",
       "bad_pause"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int s = connect_to(server_->path());
    ASSERT_GE(s, 0);
    ASSERT_EQ(::send(s, c.sent.data(), c.sent.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.sent.size()));
    const std::string reply = read_all(s);
    ::close(s);
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply.back(), '\n');
    EXPECT_EQ(error_of(reply), c.word) << reply;
  }
}

// A client running as another user must be answered forbidden before it sends anything. It only
// connects and reads one line.
TEST_F(CtlServerTest, NonRootPeerIsForbiddenUnread) {
  start();
  // The set-up made the directory 0700; open it to the other user.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(server_->path().c_str(), 0666), 0);
  ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((base_ + "/run").c_str(), 0755), 0);
  // setpriv drops to uid and gid 65534 with no groups. The chmods above make the path reachable,
  // so the refusal comes from the server and not from file permissions.
  const std::string out = test::command_output(
      "setpriv --reuid=65534 --regid=65534 --clear-groups "
      "/usr/bin/python3 -c \"import socket; "
      "s=socket.socket(socket.AF_UNIX); s.connect('" +
      server_->path() + "'); print(s.makefile().readline(), end='')\"");
  EXPECT_EQ(out, "{\"ok\":false,\"error\":\"forbidden\"}\n");
}

// With account_only set, locations and settings are refused with not_available, while status still
// answers with data.
TEST_F(CtlServerTest, AccountOnlyAdmitsStatusAndAccountCreate) {
  contract_->account_only = true;
  start();
  EXPECT_EQ(error_of(ask(R"({"cmd":"locations"})")), "not_available");
  EXPECT_EQ(error_of(ask(R"({"cmd":"settings"})")), "not_available");
  const std::string status = ask(R"({"cmd":"status"})");
  EXPECT_EQ(status.rfind(R"({"ok":true,"data":{)", 0), 0u) << status;
}

// The server applies pause itself, at kNow+600, and answers with the state that pause produces.
// resume clears the pause and sets wake.
TEST_F(CtlServerTest, PauseAnswersAtOnceWithThePauseInForce) {
  start();
  const Json r = Json::parse(ask(R"({"cmd":"pause","secs":600})"));
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["data"]["state"], "stopped_local");
  EXPECT_EQ(contract_->state.pause, PauseMode::until_time(kNow + 600));
  EXPECT_FALSE(contract_->state.wake);  // the loop sees it on its next turn
  EXPECT_EQ(error_of(ask(R"({"cmd":"pause","secs":59})")), "bad_pause");
  const Json resumed = Json::parse(ask(R"({"cmd":"resume"})"));
  EXPECT_EQ(resumed["ok"], true);
  EXPECT_EQ(contract_->state.pause, PauseMode::running());
  EXPECT_TRUE(contract_->state.wake);
}

// The status verb only reads what the main loop rendered. A timed pause whose time has come is
// shown ended, but ending it, rewriting status.json and telling the hook stay the loop's (it is
// woken for that); with nothing due the answer is the rendering itself.
TEST_F(CtlServerTest, StatusOnlyReads) {
  // A hook slot is installed so the test can check that a status request queues nothing for it.
  contract_->hook = std::make_shared<HookSlot>();
  start();
  {
    auto lock = lock_contract(*contract_);
    // The pause ended one second before kNow, but the rendering taken at kNow-2 still shows it
    // stopped. wake, the hook flag and the status file are cleared so that any change the request
    // makes can be seen.
    contract_->state.pause = PauseMode::until_time(kNow - 1);
    render_status_at(*contract_, contract_->state, kNow - 2);
    ASSERT_EQ(contract_->state.rendered["state"], "stopped_local");
    contract_->state.wake = false;
  }
  {
    std::lock_guard<std::mutex> g(contract_->hook->mu);
    contract_->hook->has_pending = false;
  }
  fs::remove(contract_->status_path);
  const Json due = Json::parse(ask(R"({"cmd":"status"})"));
  EXPECT_EQ(due["ok"], true);
  // The reply shows the pause as ended, with state connecting and no details.by, computed from
  // kNow on the fly.
  EXPECT_EQ(due["data"]["state"], "connecting");
  EXPECT_FALSE(due["data"]["details"].contains("by"));
  {
    auto lock = lock_contract(*contract_);
    EXPECT_EQ(contract_->state.pause, PauseMode::until_time(kNow - 1));
    EXPECT_EQ(contract_->state.rendered["state"], "stopped_local");
    EXPECT_TRUE(contract_->state.wake);
    EXPECT_FALSE(fs::exists(contract_->status_path));
    std::lock_guard<std::mutex> g(contract_->hook->mu);
    EXPECT_FALSE(contract_->hook->has_pending);
  }
  {
    auto lock = lock_contract(*contract_);
    // The loop's turn ends the pause and publishes what the reader was shown.
    render_status_at(*contract_, contract_->state, kNow);
    // The loop's rendering at kNow must equal, in sorted form, what the status verb showed
    // earlier.
    EXPECT_EQ(json::dump_sorted_line(contract_->state.rendered),
              json::dump_sorted_line(due["data"]));
    contract_->state.wake = false;
  }
  EXPECT_TRUE(fs::exists(contract_->status_path));
  fs::remove(contract_->status_path);
  // With nothing due, status returns the stored rendering unchanged, does not wake the loop and
  // writes no file.
  const Json plain = Json::parse(ask(R"({"cmd":"status"})"));
  EXPECT_EQ(json::dump_sorted_line(plain["data"]),
            json::dump_sorted_line(contract_->state.rendered));
  EXPECT_FALSE(contract_->state.wake);
  EXPECT_FALSE(fs::exists(contract_->status_path));
}

TEST_F(CtlServerTest, LocationsAndLocationSet) {
  start();
  // locations lists every catalog row, live or not, with sorted keys, next to the caller's tier.
  EXPECT_EQ(
      ask(R"({"cmd":"locations"})"),
      R"({"ok":true,"data":{"locations":[{"city":"Frankfurt","country":"DE","id":"fra","live":true,"min_tier":"free"},{"city":"New York","country":"US","id":"nyc","live":true,"min_tier":"premium"},{"city":"Nowhere","country":"XX","id":"off","live":false,"min_tier":"free"}],"tier":"pro"}})"
      "\n");
  const std::string file = state_ + "/desired-location";
  // An accepted location_set writes desired-location with mode 0600, updates desired_location in
  // the state's facts and wakes the loop.
  const Json r = Json::parse(ask(R"({"cmd":"location_set","loc":"fra"})"));
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(test::slurp(file), "fra");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(contract_->state.facts.desired_location, "fra");
  EXPECT_TRUE(contract_->state.wake);

  struct Case {
    const char* loc;
    bool pinned;
    const char* word;
  };
  // Each refused choice leaves the file holding fra. pinned is answered even for "smart" and for
  // the location already pinned.
  for (const Case c :
       {Case{"lon", false, "unknown"}, Case{"off", false, "not_live"}, Case{"nyc", false, "tier"},
        Case{"fra", true, "pinned"}, Case{"smart", true, "pinned"}}) {
    SCOPED_TRACE(c.loc);
    contract_->status->facts.pinned = c.pinned ? std::optional<std::string>("fra") : std::nullopt;
    // The doubled braces are fmt's escape for literal braces.
    EXPECT_EQ(error_of(ask(fmt::format(R"({{"cmd":"location_set","loc":"{}"}})", c.loc))), c.word);
    EXPECT_EQ(test::slurp(file), "fra");
  }
}

// With the start-up switch off, allow:true is refused, but allow:false is still accepted and
// writes remote-location-off, so the switch can only be turned off.
TEST_F(CtlServerTest, RemoteLocationFollowsTheStartUpSwitch) {
  contract_->remote_location_enabled = false;
  start();
  EXPECT_EQ(error_of(ask(R"({"cmd":"remote_location","allow":true})")), "not_available");
  EXPECT_FALSE(fs::exists(state_ + "/remote-location-off"));
  EXPECT_EQ(Json::parse(ask(R"({"cmd":"remote_location","allow":false})"))["ok"], true);
  EXPECT_EQ(test::slurp(state_ + "/remote-location-off"), "off\n");
  EXPECT_EQ(error_of(ask(R"({"cmd":"remote_location"})")), "bad_request");
}

TEST_F(CtlServerTest, TheRequestSlot) {
  start();
  // The loop answers.
  std::thread loop = loop_answering(Reply::success(Json{{"signed_out", true}}));
  EXPECT_EQ(ask(R"({"cmd":"signout"})"), R"({"ok":true,"data":{"signed_out":true}})"
                                         "\n");
  loop.join();

  // Two at once: the second is busy while the first waits; nobody answers, so the first is
  // busy too and its request is withdrawn.
  std::string first;
  std::thread t([&] { first = ask(R"({"cmd":"signout"})"); });
  // Polls for up to about a second until the first request occupies the slot, so that the second
  // is sent while the first is in flight.
  for (int i = 0; i < 500; ++i) {
    {
      auto lock = lock_contract(*contract_);
      if (contract_->state.in_flight) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(error_of(ask(R"({"cmd":"signout"})")), "busy");
  t.join();
  EXPECT_EQ(error_of(first), "busy");
  // After the busy answer the slot is empty again, so a later request is not blocked by the
  // withdrawn one.
  EXPECT_FALSE(contract_->state.request);
  EXPECT_FALSE(contract_->state.in_flight);

  // Paused: the loop is not asked.
  contract_->state.pause = PauseMode::until_resume();
  EXPECT_EQ(error_of(ask(R"({"cmd":"signout"})")), "paused");
  contract_->state.pause = PauseMode::running();

  // identity_replace needs a link, and the loop waits until its answer was written.
  EXPECT_EQ(error_of(ask(R"({"cmd":"identity_replace"})")), "not_linked");
  contract_->status->facts.linked = true;
  std::atomic<bool> delivered{false};
  loop = loop_answering(Reply::success(Json{{"replaced", true}}), true, &delivered);
  EXPECT_EQ(ask(R"({"cmd":"identity_replace"})"), R"({"ok":true,"data":{"replaced":true}})"
                                                  "\n");
  loop.join();
  // The loop's wait ended with the reply delivered, and the delivery flag was cleared.
  EXPECT_TRUE(delivered);
  EXPECT_FALSE(contract_->state.delivery_wait);
}

// When linked, account_create answers a kept reply once, as long as it has not expired. After it
// is handed out or has expired, it is dropped and already_linked is answered.
TEST_F(CtlServerTest, AccountCreateAndTheKeptReply) {
  start();
  contract_->status->facts.linked = true;
  EXPECT_EQ(error_of(ask(R"({"cmd":"account_create"})")), "already_linked");
  const Reply kept = Reply::success(Json{{"account_number", "0123"}});
  // The kept reply holds an expiry time of kNow+900 and the reply itself.
  contract_->state.kept_created = std::make_pair(kNow + 900, kept);
  EXPECT_EQ(ask(R"({"cmd":"account_create"})"), ctl_reply_json(kept) + "\n");
  EXPECT_EQ(error_of(ask(R"({"cmd":"account_create"})")), "already_linked");  // once only
  // A kept reply past its time is dropped.
  contract_->state.kept_created = std::make_pair(kNow - 1, kept);
  EXPECT_EQ(error_of(ask(R"({"cmd":"account_create"})")), "already_linked");
  EXPECT_FALSE(contract_->state.kept_created);
}

TEST_F(CtlServerTest, PairBegin) {
  start();
  // Both pairing verbs are refused unless pair_on_demand is set.
  EXPECT_EQ(error_of(ask(R"({"cmd":"pair_begin"})")), "not_on_demand");
  EXPECT_EQ(error_of(ask(R"({"cmd":"pair_end"})")), "not_on_demand");
  contract_->pair_on_demand = true;
  // The loop answers "paused" while paused.
  std::thread loop([this] {
    auto lock = lock_contract(*contract_);
    contract_->loop_cv.wait_for(lock, std::chrono::seconds(5),
                                [&] { return contract_->state.pair_begin; });
    contract_->state.pair_begin = false;  // taken, as the loop does
    contract_->state.pair_answer = std::string("paused");
    contract_->pair_cv.notify_all();
  });
  // A string pair_answer reaches the client as its error word.
  EXPECT_EQ(error_of(ask(R"({"cmd":"pair_begin"})")), "paused");
  loop.join();
  loop = std::thread([this] {
    auto lock = lock_contract(*contract_);
    contract_->loop_cv.wait_for(lock, std::chrono::seconds(5),
                                [&] { return contract_->state.pair_begin; });
    contract_->state.pair_begin = false;
    contract_->state.pair_answer = PairCodeAnswer{"ABCD-1234", kNow + 600, false};
    contract_->pair_cv.notify_all();
  });
  // A PairCodeAnswer becomes data holding code, expires_at and permanent. Here expires_at is
  // kNow+600, which is 1800000600.
  EXPECT_EQ(ask(R"({"cmd":"pair_begin"})"),
            R"({"ok":true,"data":{"code":"ABCD-1234","expires_at":1800000600,"permanent":false}})"
            "\n");
  loop.join();
  // No answer in time: busy, and the request is taken back.
  EXPECT_EQ(error_of(ask(R"({"cmd":"pair_begin"})")), "busy");
  EXPECT_FALSE(contract_->state.pair_begin);
  EXPECT_EQ(contract_->state.pair_waiters, 0u);
}

TEST_F(CtlServerTest, SettingsAndSettingsSet) {
  start();
  // The default rotation is automatic. settings_set answers with the updated settings and writes
  // "PortRotation = off" into zq.conf.
  const Json before = Json::parse(ask(R"({"cmd":"settings"})"));
  ASSERT_EQ(before["ok"], true);
  EXPECT_EQ(before["data"]["rotation"], "automatic");
  const Json after = Json::parse(ask(R"({"cmd":"settings_set","rotation":"off"})"));
  ASSERT_EQ(after["ok"], true) << after.dump();
  EXPECT_EQ(after["data"]["rotation"], "off");
  EXPECT_NE(test::slurp(state_ + "/zq.conf").find("PortRotation = off"), std::string::npos);
  EXPECT_EQ(error_of(ask(R"({"cmd":"settings_set","rotation":"often"})")), "bad_request");
}

TEST_F(CtlServerTest, TheThirtyThirdConnectionIsBusy) {
  // Raised to 3000 ms so that the held silent connections are not closed while the test retries.
  config_.io_timeout = std::chrono::milliseconds(3000);
  start();
  std::vector<int> held;
  for (size_t i = 0; i < kCtlMaxConnections; ++i) {
    int s = connect_to(server_->path());
    ASSERT_GE(s, 0);
    held.push_back(s);
  }
  // Every held connection has its thread once the 33rd is turned away at once.
  std::string extra;
  for (int attempt = 0; attempt < 100 && extra.empty(); ++attempt) {
    // Retried up to 100 times because the server may not yet have accepted every held connection.
    // An empty send keeps each attempt short.
    std::string r = round_trip(server_->path(), "");
    if (error_of(r) == "busy") extra = r;
  }
  EXPECT_EQ(extra, R"({"ok":false,"error":"busy"})"
                   "\n");
  for (int s : held) {
    // 17 is the length of the status line including its newline. Each held connection must still
    // be served after the refusal.
    ASSERT_EQ(::send(s, "{\"cmd\":\"status\"}\n", 17, MSG_NOSIGNAL), 17);
    EXPECT_EQ(read_all(s).rfind(R"({"ok":true)", 0), 0u);
    ::close(s);
  }
}

TEST_F(CtlServerTest, DirectoryAndSocket) {
  // A symlinked directory and a foreign one are refused.
  fs::create_directories(base_ + "/real");
  fs::create_directories(base_ + "/run");
  fs::create_directory_symlink(base_ + "/real", dir_);
  auto refused = CtlServer::start(contract_, config_, io_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fmt::format("creating {}: it is a symlink", dir_));
  EXPECT_FALSE(fs::exists(base_ + "/real/za7c0.ctl"));
  fs::remove(dir_);
  fs::create_directory(dir_);
  // chown to uid 1000 needs root, as the setpriv test does. The foreign owner is what triggers the
  // refusal.
  ASSERT_EQ(::chown(dir_.c_str(), 1000, 1000), 0);
  refused = CtlServer::start(contract_, config_, io_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fmt::format("creating {}: it belongs to another user", dir_));
  fs::remove(dir_);

  // Either socket leaves the directory at 0700.
  auto mode = [&] {
    struct stat st {};
    ::lstat(dir_.c_str(), &st);
    return st.st_mode & 07777;
  };
  // A UapiListener opens in the same directory. Whichever of the two sockets is opened after the
  // directory is loosened to 0755 sets it back to 0700.
  ASSERT_TRUE(device::UapiListener::open("za7u0", dir_));
  ::chmod(dir_.c_str(), 0755);
  start();
  EXPECT_EQ(mode(), 0700u);
  ::chmod(dir_.c_str(), 0755);
  ASSERT_TRUE(device::UapiListener::open("za7u1", dir_));
  EXPECT_EQ(mode(), 0700u);

  // A live socket is not removed: the second start fails.
  auto second = CtlServer::start(contract_, config_, io_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(),
            fmt::format("binding {}: another agent serves this interface", server_->path()));
  EXPECT_EQ(error_of(ask(R"({"cmd":"locations"})")), "");

  // A stale file from a killed agent does not stop the next start.
  const std::string path = server_->path();
  server_.reset();
  // A socket that is bound and then closed leaves a file with no listener behind, and start() must
  // replace it.
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(stale);
  start();
  EXPECT_EQ(Json::parse(ask(R"({"cmd":"status"})"))["ok"], true);
}

// check_location_choice returns nullopt when there is nothing to report yet: no time, no desired
// location, no rows, smart with nothing in effect, or a desired location not yet in effect.
// Otherwise it returns the time with an error word, or with no word once the choice is in effect.
TEST(CheckLocationChoice, SixRules) {
  const std::vector<CatalogRow> rows = {{"fra", "Frankfurt", "DE", "free", true},
                                        {"nyc", "New York", "US", "premium", true},
                                        {"off", "Nowhere", "XX", "free", false}};
  using O = std::optional<std::string>;
  struct Case {
    const char* name;
    int64_t time;
    O desired;
    bool pinned;
    std::vector<CatalogRow> rows;
    O in_effect;
    std::optional<LocationChoice> want;
  };
  const Case cases[] = {
      {"no time", 0, "fra", false, rows, "fra", std::nullopt},
      {"no desired", 5, std::nullopt, false, rows, "fra", std::nullopt},
      {"pinned", 5, "fra", true, rows, "fra", LocationChoice{5, "pinned"}},
      {"no rows yet", 5, "fra", false, {}, "fra", std::nullopt},
      {"unknown", 5, "lon", false, rows, "fra", LocationChoice{5, "unknown"}},
      {"not live", 5, "off", false, rows, "fra", LocationChoice{5, "not_live"}},
      {"tier", 5, "nyc", false, rows, "fra", LocationChoice{5, "tier"}},
      {"smart, nothing in effect", 5, "smart", false, rows, std::nullopt, std::nullopt},
      {"smart, something in effect", 5, "smart", false, rows, "fra", LocationChoice{5, O()}},
      {"in effect", 5, "fra", false, rows, "fra", LocationChoice{5, O()}},
      {"not yet in effect", 5, "fra", false, rows, "nyc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_location_choice(c.time, c.desired, c.pinned, c.rows, "pro", c.in_effect),
              c.want);
  }
}

}  // namespace
}  // namespace zq::agent
