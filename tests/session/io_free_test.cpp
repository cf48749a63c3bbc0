// The session engine, the strategy and the control-plane engine are cores without I/O: time and
// randomness come in with their inputs. This reads their sources and refuses any call of a clock, a
// random source, a file or socket function, or a lock, outside the named *_file helpers that the
// agent calls.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Comments and string literals out, so that prose and message texts never trip the check.
// (RE2 rather than std::regex: the same patterns, read in linear time, which matters for whole
// source files under the sanitizers.)
std::string code_only(std::string text) {
  static const RE2 comments(R"(//[^\n]*|/\*[\s\S]*?\*/)");
  static const RE2 strings(R"("(?:[^"\\\n]|\\.)*")");
  RE2::GlobalReplace(&text, comments, "");
  RE2::GlobalReplace(&text, strings, "\"\"");
  return text;
}

struct Forbidden {
  const char* what;
  std::shared_ptr<const RE2> pattern;
};

std::shared_ptr<const RE2> re(const std::string& pattern) {
  auto r = std::make_shared<const RE2>("(" + pattern + ")");
  EXPECT_TRUE(r->ok()) << r->error();
  return r;
}

const std::vector<Forbidden>& forbidden() {
  static const std::vector<Forbidden> list = {
      {"a clock", re(R"(std::chrono|<chrono>|clock_gettime|gettimeofday|\btime\s*\(|)"
                     R"(\bsystem_clock\b|\bsteady_clock\b|localtime|gmtime)")},
      {"a random source", re(R"(random_device|getrandom|\brand\s*\(|arc4random|)"
                             R"(/dev/u?random|mt19937|\brandom\s*\(|RAND_bytes|)"
                             R"(randombytes|random_u64)")},
      {"a file", re(R"(\bfopen\b|\bopen\s*\(|\bopenat\b|fstream|\bread\s*\(|)"
                    R"(\bwrite\s*\(|\bunlink\b|\brename\s*\(|\bfsync\b|<fcntl\.h>|)"
                    R"(<unistd\.h>|std::filesystem|write_state_file|)"
                    R"(write_file_exclusive|read_whole_file)")},
      {"a socket", re(R"(\bsocket\s*\(|\bconnect\s*\(|\bsendto\b|\brecvfrom\b|)"
                      R"(<sys/socket\.h>)")},
      {"a lock", re(R"(std::mutex|\bmutex\b|lock_guard|unique_lock|shared_lock|)"
                    R"(scoped_lock|<thread>|pthread_|\bflock\b|std::atomic)")},
  };
  return list;
}

std::vector<std::string> violations(const std::string& code) {
  std::vector<std::string> found;
  for (const auto& f : forbidden()) {
    std::string m;
    if (RE2::PartialMatch(code, *f.pattern, &m)) found.push_back(std::string(f.what) + ": " + m);
  }
  return found;
}

TEST(IoFree, TheCheckSeesEachKindOfCall) {
  const char* samples[] = {
      "auto t = std::chrono::steady_clock::now();",
      "clock_gettime(CLOCK_MONOTONIC, &ts);",
      "std::random_device rd;",
      "getrandom(buf, 8, 0);",
      "int fd = ::open(path, O_RDONLY);",
      "std::ifstream in(p);",
      "::write(fd, p, n);",
      "int s = socket(AF_INET, SOCK_DGRAM, 0);",
      "std::lock_guard<std::mutex> g(m);",
      "write_state_file(p, data);",
  };
  for (const char* s : samples) EXPECT_FALSE(violations(code_only(s)).empty()) << s;
  // Names in comments and texts, and ordinary identifiers, are not calls.
  const char* clean[] = {"// reads no clock: open( time(", "auto s = \"open(\";",
                         "uint64_t wall_time_ms = in.wall_ms;", "bool reopened = reopen(x);"};
  for (const char* s : clean) EXPECT_TRUE(violations(code_only(s)).empty()) << s;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The sources of a core library, leaving out the named file helpers, which are the agent's.
std::vector<fs::path> core_sources(const char* lib) {
  std::vector<fs::path> files;
  fs::path dir = fs::path(ZQ_SOURCE_DIR) / "src" / lib;
  if (!fs::is_directory(dir)) return files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.find("_file.") != std::string::npos) continue;
    files.push_back(entry.path());
  }
  return files;
}

TEST(IoFree, CoreSourcesDoNoIo) {
  for (const char* lib : {"session", "strategy", "engine"}) {
    std::vector<fs::path> files = core_sources(lib);
    EXPECT_FALSE(files.empty()) << lib;
    for (const auto& path : files)
      for (const auto& v : violations(code_only(read_text(path))))
        ADD_FAILURE() << path << " calls " << v;
  }
}

TEST(IoFree, AClockCallAddedToAnEngineFileIsFound) {
  std::vector<fs::path> files = core_sources("engine");
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    std::string text = read_text(path);
    ASSERT_TRUE(violations(code_only(text)).empty()) << path;
    text +=
        "\nint64_t now_ms() { return std::chrono::steady_clock::now().time_since_epoch().count(); "
        "}\n";
    EXPECT_FALSE(violations(code_only(text)).empty()) << path;
  }
}

// Every match of `pattern` (one capturing group) in `code`, in order.
std::vector<std::string> all_matches(const std::string& code, const RE2& pattern) {
  std::vector<std::string> found;
  re2::StringPiece rest(code);
  std::string m;
  while (RE2::FindAndConsume(&rest, pattern, &m)) found.push_back(m);
  return found;
}

// The agent reads its clocks and its random source, and sleeps, only through an AgentIo, so that
// a test can give it a fixed world: agent_io.cpp is the one file that reaches the system's.
std::vector<std::string> direct_clock_reads(const std::string& code) {
  static const RE2 reads(R"((system_clock::now|steady_clock::now|\btime\s*\(|clock_gettime|)"
                         R"(gettimeofday|BootTime::now|MonoTime::now|WallTime::now|unix_now_secs|)"
                         R"(unix_now_ms|wall_clock_secs|random_u64\s*\(|sleep_for|sleep_until))");
  return all_matches(code, reads);
}

TEST(IoFree, TheAgentReadsClocksOnlyThroughAgentIo) {
  const fs::path dir = fs::path(ZQ_SOURCE_DIR) / "src" / "agent";
  ASSERT_TRUE(fs::is_directory(dir));
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename() == "agent_io.cpp") continue;
    ++files;
    for (const auto& read : direct_clock_reads(code_only(read_text(entry.path()))))
      ADD_FAILURE() << entry.path() << " reads " << read << " outside AgentIo";
  }
  EXPECT_GT(files, 0u);
  for (const char* s : {"auto t = std::chrono::steady_clock::now();", "x = MonoTime::now();",
                        "uint64_t s = unix_now_secs();", "time(nullptr);", "r = random_u64();",
                        "std::this_thread::sleep_for(kPoll);"})
    EXPECT_FALSE(direct_clock_reads(code_only(s)).empty()) << s;
  EXPECT_TRUE(direct_clock_reads(code_only("io.wall_ms(); // MonoTime::now()")).empty());
}

// The agent starts its threads only through an AgentIo too, so that each carries its name and a
// test can see or refuse the start; agent_io.cpp is the one file that makes a thread itself.
std::vector<std::string> direct_thread_starts(const std::string& code) {
  static const RE2 starts(R"((\bstd::j?thread\b(?:[^:]|$)|\bpthread_create\b|\bstd::async\b|)"
                          R"(\bspawn_named_thread\b))");
  return all_matches(code, starts);
}

TEST(IoFree, TheAgentStartsThreadsOnlyThroughAgentIo) {
  const fs::path dir = fs::path(ZQ_SOURCE_DIR) / "src" / "agent";
  ASSERT_TRUE(fs::is_directory(dir));
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename() == "agent_io.cpp") continue;
    for (const auto& start : direct_thread_starts(code_only(read_text(entry.path()))))
      ADD_FAILURE() << entry.path() << " starts a thread (" << start << ") outside AgentIo";
  }
  for (const char* s : {"std::thread t([] {});", "std::thread thread_;", "return std::thread(f);",
                        "std::jthread j(f);", "pthread_create(&t, nullptr, f, p);",
                        "auto f = std::async(g);", "spawn_named_thread(\"x\", 0, body);"})
    EXPECT_FALSE(direct_thread_starts(code_only(s)).empty()) << s;
  for (const char* s :
       {"io.spawn(\"zq-x\", body);", "NamedThread thread_;", "std::this_thread::yield();",
        "n = std::thread::hardware_concurrency();", "// std::thread t;"})
    EXPECT_TRUE(direct_thread_starts(code_only(s)).empty()) << s;
}

// The system's AgentIo is taken once, where `zq up` starts, and handed down by reference from
// there: a part of the agent that took it for itself would read a clock no test can set. The
// other programs that run agent code (the field tools, the lab mode in main.cpp) take their own.
size_t system_io_takes(const std::string& code) {
  static const RE2 take(R"((\bsystem_agent_io\s*\(|\bAgentIo::system\s*\())");
  size_t n = 0;
  re2::StringPiece rest(code);
  while (RE2::FindAndConsume(&rest, take)) ++n;
  return n;
}

TEST(IoFree, OnlyTheEntriesTakeTheSystemsAgentIo) {
  const fs::path src = fs::path(ZQ_SOURCE_DIR) / "src";
  ASSERT_TRUE(fs::is_directory(src / "agent"));
  size_t up_takes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const fs::path rel = fs::relative(entry.path(), src);
    const size_t takes = system_io_takes(code_only(read_text(entry.path())));
    if (rel == "agent/up.cpp") {
      up_takes = takes;
      continue;
    }
    const bool own_program = *rel.begin() == "tools" || rel == "main.cpp";
    if (own_program || (rel.parent_path() == "agent" && rel.stem() == "agent_io")) continue;
    EXPECT_EQ(takes, 0u) << rel << " takes the system's AgentIo instead of being handed one";
  }
  EXPECT_EQ(up_takes, 1u) << "`zq up` takes the system's AgentIo once, at its entry";
  for (const char* s : {"run(system_agent_io());", "AgentIo io = AgentIo::system();",
                        "f(agent::system_agent_io ())"})
    EXPECT_EQ(system_io_takes(code_only(s)), 1u) << s;
  for (const char* s : {"// system_agent_io()", "const AgentIo& io", "my_system_agent_io_x"})
    EXPECT_EQ(system_io_takes(code_only(s)), 0u) << s;
}

// Only the engine writes its state: every other file of the program holds it by const
// reference (or hands it to engine_handle without naming it), so a replay of the engine's
// inputs rebuilds the state it had.
std::vector<std::string> engine_state_writers(const std::string& code) {
  static const RE2 reference(R"(((?:\bconst\s+)?(?:\b\w+::)*\bEngineState\b(?:\s+const\b)?\s*&))");
  std::vector<std::string> found;
  re2::StringPiece rest(code);
  std::string m;
  while (RE2::FindAndConsume(&rest, reference, &m))
    if (m.rfind("const", 0) != 0 && m.find(" const") == std::string::npos) found.push_back(m);
  return found;
}

TEST(IoFree, TheStateCheckTellsAWriterFromAReader) {
  const char* writers[] = {"void f(engine::EngineState& e);", "EngineState &s = d.engine;",
                           "std::function<void(zq::engine::EngineState&)> hook;",
                           "void g(EngineState&& moved);"};
  for (const char* s : writers) EXPECT_FALSE(engine_state_writers(code_only(s)).empty()) << s;
  const char* readers[] = {"void f(const engine::EngineState& e);",
                           "engine::EngineState const& s = x;", "EngineState fresh = make();",
                           "SessionEngineState& other = y;", "// EngineState& in prose"};
  for (const char* s : readers) EXPECT_TRUE(engine_state_writers(code_only(s)).empty()) << s;
}

TEST(IoFree, NoFileOutsideTheEngineNamesAWritableEngineState) {
  const fs::path src = fs::path(ZQ_SOURCE_DIR) / "src";
  const fs::path engine = src / "engine";
  size_t seen = 0;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const fs::path& path = entry.path();
    if (path.parent_path() == engine) continue;
    const std::string ext = path.extension().string();
    if (ext != ".h" && ext != ".cpp") continue;
    ++seen;
    for (const auto& m : engine_state_writers(code_only(read_text(path))))
      ADD_FAILURE() << path << " names " << m << ": read the engine through its const queries";
  }
  EXPECT_GT(seen, 0u);
}

}  // namespace
