// Runs qm-regsim as a child process and reads its standard output: the "listening" line, then journal lines.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace qm::testsupport {

class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> args) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], STDOUT_FILENO);
    args.insert(args.begin(), QM_REGSIM_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, QM_REGSIM_PATH, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    out_ = p[0];
  }
  ~SimProcess() {
    Stop();
    if (out_ >= 0) ::close(out_);
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // Reads the first line: "listening tcp 127.0.0.1:<port>" or "listening pty <path>". False when it does not
  // come within the time-out or has another form.
  bool Start(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto line = NextLine(timeout);
    if (!line) return false;
    const std::string tcp = "listening tcp 127.0.0.1:", pty = "listening pty ";
    if (line->rfind(tcp, 0) == 0) {
      port_ = std::stoi(line->substr(tcp.size()));
      return port_ > 0;
    }
    if (line->rfind(pty, 0) == 0) {
      path_ = line->substr(pty.size());
      return !path_.empty();
    }
    return false;
  }
  int Port() const { return port_; }
  const std::string& Path() const { return path_; }

  // The next line of standard output, or nothing at its end or when the time-out passes first.
  std::optional<std::string> NextLine(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return std::nullopt;
      pollfd pf{out_, POLLIN, 0};
      int n = ::poll(&pf, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t got = ::read(out_, chunk, sizeof chunk);
      if (got <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(got));
    }
  }

  // Lines up to and including the first that equals last; fewer when the time-out passes first.
  std::vector<std::string> LinesUntil(const std::string& last, std::chrono::milliseconds timeout) {
    std::vector<std::string> lines;
    auto until = std::chrono::steady_clock::now() + timeout;
    while (auto line = NextLine(std::chrono::duration_cast<std::chrono::milliseconds>(
               until - std::chrono::steady_clock::now()))) {
      lines.push_back(*line);
      if (*line == last) break;
    }
    return lines;
  }

  // Ends the simulator with SIGTERM (SIGKILL when it has not ended 10 s later) and returns its wait status;
  // -1 when it was not running.
  int Stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    if (!exited(std::chrono::seconds(10))) ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return st;
  }

 private:
  // Whether the program has ended within `within`: a pidfd becomes readable when it does.
  bool exited(std::chrono::milliseconds within) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd < 0) return false;
    pollfd p{pidfd, POLLIN, 0};
    int n;
    do {
      n = ::poll(&p, 1, static_cast<int>(within.count()));
    } while (n < 0 && errno == EINTR);
    ::close(pidfd);
    return n > 0;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
  int port_ = 0;
  std::string path_;
};

}  // namespace qm::testsupport
