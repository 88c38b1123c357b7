// The window launcher with a stand-in window program (a shell script that records its command line and every
// line of its input): the address arrives on standard input, never on the command line; "show" raises a
// running window; a window that was closed is started afresh with a new address; the end of the agent ends
// the window's input and so the window.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "logging/logging.h"
#include "ui/files.h"
#include "ui/window.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qm-window-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    program_ = dir_ / "quillmark-window";
    // Each run appends "start <pid> <arguments>", then every input line, then "end" at the end of input.
    std::ofstream(program_) << "#!/bin/sh\n"
                            << "echo \"start $$ $*\" >> '" << (dir_ / "record").string() << "'\n"
                            << "while IFS= read -r line; do echo \"$line\" >> '" << (dir_ / "record").string()
                            << "'; done\n"
                            << "echo end >> '" << (dir_ / "record").string() << "'\n";
    fs::permissions(program_, fs::perms::owner_all);
    logs_.emplace(qm::logging::New(dir_.string(), false));
    logs_->Ring->SetSink([this](const qm::logging::Entry& e) {
      std::lock_guard<std::mutex> g(mu_);
      messages_.push_back(e.Message);
      cv_.notify_all();
    });
  }
  void TearDown() override {
    logs_->Ring->SetSink({});
    fs::remove_all(dir_);
  }

  // Waits until the log holds `n` records with this message.
  bool WaitLogged(const std::string& message, size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, 30s, [&] { return std::count(messages_.begin(), messages_.end(), message) >= long(n); });
  }

  // The record's lines, once it holds `n` of them (or whatever it holds after a while).
  std::vector<std::string> Lines(size_t n) {
    std::vector<std::string> out;
    auto read = [&] {
      out.clear();
      std::istringstream in(qm::uitest::Read(dir_ / "record"));
      for (std::string l; std::getline(in, l);) out.push_back(l);
      return out.size() >= n;
    };
    qm::uitest::WaitForFiles(dir_, read, 30s);
    return out;
  }

  fs::path dir_, program_;
  std::optional<qm::logging::Logging> logs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
};

}  // namespace

TEST_F(WindowTest, StartsRaisesRestartsAndEnds) {
  // As in the agent, SIGTERM is blocked in the thread that starts the window; the window must still end on it.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  struct Restore {
    sigset_t mask;
    ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{old};
  int tickets = 0;
  auto window = qm::ui::NewWindow(program_.string(), [&] { return "http://127.0.0.1:1/?ticket=t" + std::to_string(++tickets); },
                                  logs_->Log);
  window->Show();
  window->Show();
  auto lines = Lines(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("start ")) << lines[0];
  EXPECT_EQ(lines[0].find("ticket"), std::string::npos) << "no address on the command line: " << lines[0];
  EXPECT_EQ(lines[1], "http://127.0.0.1:1/?ticket=t1");
  EXPECT_EQ(lines[2], "show");

  // The user closes the window: the next Show starts a new one with a new address.
  pid_t pid = std::stoi(lines[0].substr(6));
  ::kill(pid, SIGTERM);
  ASSERT_TRUE(WaitLogged("window closed", 1));
  window->Show();
  lines = Lines(5);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[3].starts_with("start ")) << lines[3];
  EXPECT_EQ(lines[4], "http://127.0.0.1:1/?ticket=t2");

  // The agent ends: the window's input ends, and it is reaped.
  window.reset();
  EXPECT_TRUE(WaitLogged("window closed", 2));
  lines = Lines(6);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[5], "end");
}

TEST_F(WindowTest, FindsTheProgramOnPathAndKnowsADisplay) {
  std::string path = ::getenv("PATH") ? ::getenv("PATH") : "";
  std::string display = ::getenv("DISPLAY") ? ::getenv("DISPLAY") : "";
  ::setenv("PATH", ("relative:" + dir_.string()).c_str(), 1);
  // Beside the test program there is no window program, so PATH decides.
  EXPECT_EQ(qm::ui::FindWindowProgram(), program_.string());
  ::setenv("PATH", "", 1);
  EXPECT_EQ(qm::ui::FindWindowProgram(), "");
  ::setenv("PATH", path.c_str(), 1);

  ::setenv("DISPLAY", "", 1);
  ::setenv("WAYLAND_DISPLAY", "", 1);
  EXPECT_FALSE(qm::ui::HaveDisplay());
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  EXPECT_TRUE(qm::ui::HaveDisplay());
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("DISPLAY", display.c_str(), 1);
}
