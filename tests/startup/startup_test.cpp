// Runs build/quillmark with a private settings folder: what a first start leaves behind, a second start that
// keeps the file, the exit on SIGTERM and SIGINT, and the fatal line when no folder can be used.
#include <gtest/gtest.h>

#include <algorithm>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/json.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::testsupport::Process;

namespace {

const std::string kDefaultFile =
    "{\n  \"token\": \"\",\n  \"cash_register\": {\n    \"type\": \"tcp\",\n    \"protocol\": \"\",\n"
    "    \"tcp\": {\n      \"host\": \"192.168.1.100\",\n      \"port\": 6666\n    },\n    \"com\": {\n"
    "      \"port\": \"COM1\",\n      \"baudRate\": 9600,\n      \"dataBits\": 8,\n      \"parity\": \"none\",\n"
    "      \"stopBits\": 1\n    }\n  },\n  \"printers\": [\n    {\n      \"label\": \"Factura Printer\",\n"
    "      \"default\": \"\"\n    },\n    {\n      \"label\": \"Label Printer\",\n      \"default\": \"\"\n    }\n"
    "  ],\n  \"language\": \"uk\"\n}";

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Waits until done() holds, re-checking whenever something is created or written under root; false when
// `within` passes first.
bool WaitForFiles(const fs::path& root, const std::function<bool()>& done, std::chrono::milliseconds within) {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + within;
  bool ok = false;
  for (;;) {
    // Watch every folder present now; new ones are picked up on the next round.
    std::error_code ec;
    ::inotify_add_watch(fd, root.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_CLOSE_WRITE);
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory()) {
        ::inotify_add_watch(fd, it->path().c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_CLOSE_WRITE);
      }
    }
    if (done()) {
      ok = true;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    }
  }
  ::close(fd);
  return ok;
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qm-startup-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "appdata");
    bin_ = qm::testsupport::BuildDir() + "/quillmark";
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  std::string bin_;
};

}  // namespace

TEST_F(StartupTest, FirstStartWritesSettingsAndLogThenStopsOnSignals) {
  fs::path dir = root_ / "appdata" / "kv-printer";
  fs::path log = dir / "logs" / "app.log";
  for (int sig : {SIGTERM, SIGINT}) {
    // The servers are pointed at closed loopback ports: the agent tries them and nothing leaves the machine.
    Process p(bin_, {},
              {{"APPDATA", (root_ / "appdata").string()},
               {"PRINT_WS_URL", "ws://127.0.0.1:9"},
               {"CASH_WS_URL", "ws://127.0.0.1:9"},
               {"API_BASE_URL", "http://127.0.0.1:9"},
               {"DISPLAY", ""},
               {"WAYLAND_DISPLAY", ""}});
    // Signals are held from the start of main: once this run's first record is in the log, a signal
    // ends it cleanly. The first run also creates the settings file before its second record.
    const std::string record =
        sig == SIGTERM ? "config file does not exist, creating default" : "environment resolved";
    const size_t want = sig == SIGTERM ? 1 : 2;
    ASSERT_TRUE(WaitForFiles(root_, [&] { return Count(Read(log), record) >= want; }, 30s)) << p.Output();
    EXPECT_EQ(Read(dir / "config.json"), kDefaultFile);
    struct stat st{};
    ASSERT_EQ(::stat((dir / "config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    p.Signal(sig);
    auto status = p.Wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << p.Output();
    // Without a display the agent's only output is its page's address.
    EXPECT_TRUE(std::regex_match(p.Output(), std::regex(R"(http://127\.0\.0\.1:\d+/\?t=[0-9a-f]{64}\n)"))) << p.Output();
  }

  // Every line of the log is one JSON object starting with time, level and msg.
  std::istringstream lines(Read(log));
  std::vector<std::string> msgs;
  for (std::string l; std::getline(lines, l);) {
    auto j = qm::base::ParseJson(l);
    ASSERT_TRUE(j) << l;
    auto it = j->begin();
    ASSERT_GE(j->size(), 3u) << l;
    EXPECT_EQ(it.key(), "time");
    EXPECT_TRUE(std::regex_match(it.value().get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))")))
        << l;
    EXPECT_EQ((++it).key(), "level");
    EXPECT_EQ((++it).key(), "msg");
    msgs.push_back((*j)["msg"].get<std::string>());
    if ((*j)["msg"] == "environment resolved") {
      for (const char* k : {"print_ws", "cash_ws", "api_base", "update_repo"}) EXPECT_TRUE(j->contains(k)) << l;
    }
  }
  // Two runs: the first creates the settings, both resolve the endpoints and stop cleanly.
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], "environment resolved");
  EXPECT_EQ(msgs[1], "config file does not exist, creating default");
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "environment resolved"), 2);
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "config file does not exist, creating default"), 1);
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "application stopped"), 2);
}

TEST_F(StartupTest, UnusableFolderEndsWithTheFatalLine) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string cause;
  } cases[] = {
      {"settings folder under a regular file", {{"APPDATA", (root_ / "file").string()}},
       "claim the settings folder: create config dir: mkdir " + (root_ / "file").string() + ": not a directory"},
      {"no folder at all", {{"APPDATA", ""}, {"XDG_CONFIG_HOME", ""}, {"HOME", ""}},
       "resolve config dir: neither $XDG_CONFIG_HOME nor $HOME are defined"},
  };
  std::ofstream(root_ / "file") << "x";
  for (const auto& c : cases) {
    Process p(bin_, {}, c.env);
    auto status = p.Wait(30s);
    ASSERT_TRUE(status.has_value()) << c.name;
    EXPECT_EQ(*status, 1) << c.name;
    p.WaitLine([](const std::string&) { return false; }, 5s);  // until both streams close
    auto lines = p.Lines();
    ASSERT_EQ(lines.size(), 1u) << c.name << "\n" << p.Output();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d fatal: (.*))")))
        << lines[0];
    EXPECT_EQ(m[1].str(), c.cause) << c.name;
  }
}
