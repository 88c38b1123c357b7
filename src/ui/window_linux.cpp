#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/osfile.h"
#include "envcfg/envcfg.h"
#include "ui/window.h"

extern char** environ;

namespace qm::ui {

namespace {

constexpr std::string_view kProgram = "quillmark-window";
// How long a window may take to close after its input ends before it is told to stop.
constexpr auto kCloseLimit = std::chrono::seconds(5);

bool Executable(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

class LinuxWindow final : public Window {
 public:
  LinuxWindow(std::string program, std::function<std::string()> ticketURL, logging::Logger log)
      : program_(std::move(program)), ticketURL_(std::move(ticketURL)), log_(std::move(log)) {}

  ~LinuxWindow() override {
    std::map<pid_t, std::thread> reapers;
    pid_t pid = -1;
    {
      std::unique_lock<std::mutex> lk(mu_);
      closing_ = true;
      if (input_ >= 0) ::shutdown(input_, SHUT_WR);  // end of input closes the window
      pid = pid_;
      if (!cv_.wait_for(lk, kCloseLimit, [&] { return running_ == 0; }) && pid > 0) ::kill(pid, SIGTERM);
      reapers.swap(reapers_);
    }
    for (auto& [p, t] : reapers) t.join();
  }

  void Show() override {
    std::lock_guard<std::mutex> g(mu_);
    if (closing_) return;
    if (input_ >= 0) {
      if (Send("show\n")) return;
      // It is on its way out: the reaper takes care of it; a new window comes up instead.
      Forget();
    }
    Start();
  }

 private:
  // Under mu_.
  bool Send(std::string_view line) {
    return ::send(input_, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  }

  void Forget() {
    ::close(input_);
    input_ = -1;
    pid_ = -1;
  }

  void Start() {
    if (program_.empty()) {
      log_.Warn("cannot show the window", {{"error", "quillmark-window not found"}});
      return;
    }
    // Stream sockets rather than a pipe: a write to a window that went away fails instead of raising SIGPIPE.
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      log_.Warn("cannot show the window", {{"error", base::ErrnoText(errno)}});
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
    // The window inherits nothing else: not the settings lock, not the page server's sockets.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    std::string arg0 = program_;
    char* argv[] = {arg0.data(), nullptr};
    pid_t pid = -1;
    // The agent blocks SIGINT and SIGTERM in every thread and ignores SIGPIPE; the window must not inherit
    // either, or a session ending it with SIGTERM would leave it running.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    int rc = ::posix_spawn(&pid, program_.c_str(), &fa, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(sv[1]);
    if (rc != 0) {
      ::close(sv[0]);
      log_.Warn("cannot show the window", {{"program", program_}, {"error", base::ErrnoText(rc)}});
      return;
    }
    input_ = sv[0];
    pid_ = pid;
    ++running_;
    std::string line = ticketURL_() + "\n";
    if (!Send(line)) log_.Warn("window did not take its address", {{"error", base::ErrnoText(errno)}});
    log_.Info("window started", {{"pid", static_cast<int64_t>(pid)}});
    // Reapers of windows closed earlier have finished (or are just returning): join them.
    for (pid_t old : reaped_) {
      if (auto it = reapers_.find(old); it != reapers_.end()) {
        it->second.join();
        reapers_.erase(it);
      }
    }
    reaped_.clear();
    reapers_.emplace(pid, std::thread([this, pid] { Reap(pid); }));
  }

  void Reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    log_.Info("window closed", {{"pid", static_cast<int64_t>(pid)}, {"status", code}});
    std::lock_guard<std::mutex> g(mu_);
    if (pid_ == pid) Forget();
    --running_;
    reaped_.push_back(pid);
    cv_.notify_all();
  }

  const std::string program_;
  const std::function<std::string()> ticketURL_;
  logging::Logger log_;

  std::mutex mu_;
  std::condition_variable cv_;
  int input_ = -1;  // our end of the window's standard input, while it runs
  pid_t pid_ = -1;
  int running_ = 0;  // started and not yet reaped
  bool closing_ = false;
  std::map<pid_t, std::thread> reapers_;
  std::vector<pid_t> reaped_;  // whose reaper has finished its work
};

}  // namespace

std::unique_ptr<Window> NewWindow(std::string program, std::function<std::string()> ticketURL, logging::Logger log) {
  return std::make_unique<LinuxWindow>(std::move(program), std::move(ticketURL), std::move(log));
}

std::string FindWindowProgram() {
  if (std::string dir = envcfg::exeDir(); !dir.empty()) {
    auto beside = std::filesystem::path(dir) / kProgram;
    if (Executable(beside)) return beside.string();
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string_view part = rest.substr(0, colon);
    // An empty or relative entry would find a program in whatever folder the agent was started from.
    if (!part.empty() && part.front() == '/') {
      auto p = std::filesystem::path(part) / kProgram;
      if (Executable(p)) return p.string();
    }
    if (colon == std::string_view::npos) break;
    rest = rest.substr(colon + 1);
  }
  return "";
}

bool HaveDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

}  // namespace qm::ui
