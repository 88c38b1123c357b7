// The built agent's shell: the page address it prints and files, one agent per settings folder (a second
// launch exits 0 and the first is asked for its window), the lock gone with a killed agent, and the options.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/process.h"
#include "ui/files.h"
#include "ui/page_client.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::testsupport::Process;

namespace {

class AgentShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qm-shell-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    dir_ = root_ / "kv-printer";
  }
  void TearDown() override { fs::remove_all(root_); }

  // The agent on this test's folder; the servers are closed loopback ports, and no display unless given.
  std::unique_ptr<Process> Agent(const std::vector<std::string>& args, const std::string& display = "") {
    return std::make_unique<Process>(qm::testsupport::BuildDir() + "/quillmark", args,
                                     std::map<std::string, std::string>{{"APPDATA", root_.string()},
                                                                        {"XDG_CONFIG_HOME", ""},
                                                                        {"DISPLAY", display},
                                                                        {"WAYLAND_DISPLAY", ""},
                                                                        {"PRINT_WS_URL", "ws://127.0.0.1:9"},
                                                                        {"CASH_WS_URL", "ws://127.0.0.1:9"},
                                                                        {"API_BASE_URL", "http://127.0.0.1:9"},
                                                                        {"http_proxy", ""},
                                                                        {"https_proxy", ""},
                                                                        {"all_proxy", ""}});
  }

  static std::string URL(Process& p) {
    auto line = p.WaitLine([](const std::string& l) { return l.starts_with("http://127.0.0.1:"); }, 30s);
    return line.value_or("");
  }

  fs::path root_, dir_;
};

}  // namespace

TEST_F(AgentShellTest, OneAgentPerFolder) {
  auto first = Agent({"--serve"});
  std::string url = URL(*first);
  ASSERT_FALSE(url.empty()) << first->Output();
  EXPECT_TRUE(url.find("/?t=") != std::string::npos) << url;

  // The address file holds what was printed, for the user alone.
  fs::path file = dir_ / "page-url.txt";
  EXPECT_EQ(qm::uitest::Read(file), url + "\n");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "agent.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The secret never reaches the log.
  std::string secret = url.substr(url.find("?t=") + 3);

  // Headless, a second launch names the running agent's address file and exits 0.
  auto headless = Agent({});
  EXPECT_EQ(headless->Wait(30s), 0) << headless->Output();
  EXPECT_NE(headless->Output().find(file.string()), std::string::npos) << headless->Output();

  // With a display, it asks the running agent for its window.
  auto second = Agent({}, ":4242");
  EXPECT_EQ(second->Wait(30s), 0) << second->Output();
  fs::path log = dir_ / "logs" / "app.log";
  EXPECT_TRUE(qm::uitest::WaitForFiles(dir_, [&] { return qm::uitest::Read(log).find("second launch asked for the window") != std::string::npos; },
                           30s))
      << qm::uitest::Read(log);
  EXPECT_EQ(qm::uitest::Read(log).find(secret), std::string::npos);

  // A killed agent leaves nothing that blocks the next one.
  first->Signal(SIGKILL);
  first->Wait(30s);
  auto next = Agent({"--serve"});
  std::string again = URL(*next);
  ASSERT_FALSE(again.empty()) << next->Output();
  EXPECT_NE(again, url);
  EXPECT_EQ(qm::uitest::Read(file), again + "\n");
  next->Signal(SIGTERM);
  EXPECT_EQ(next->Wait(30s), 0) << next->Output();
  // A clean exit takes its address along.
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(AgentShellTest, ServeOptions) {
  // A free port, chosen by the system and released again.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  int port = ntohs(sa.sin_port);
  ::close(s);

  auto agent = Agent({"--serve=" + std::to_string(port)});
  std::string url = URL(*agent);
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:" + std::to_string(port) + "/?t=")) << agent->Output();
  // The printed address opens the page.
  auto page = qm::uitest::Get(static_cast<uint16_t>(port), url.substr(url.find("/?t=")));
  EXPECT_EQ(page.Status, 302);
  agent->Signal(SIGINT);
  EXPECT_EQ(agent->Wait(30s), 0) << agent->Output();

  for (std::string bad : {"--serve=0", "--serve=65536", "--serve=12ab", "--serve="}) {
    auto p = Agent({bad});
    EXPECT_EQ(p->Wait(30s), 1) << bad;
    EXPECT_NE(p->Output().find("fatal: --serve: the port must be"), std::string::npos) << p->Output();
  }
}
