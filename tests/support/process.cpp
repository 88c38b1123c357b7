/*
 * Starts a program with its output and error on two pipes, each drained by its own reader thread.
 * The readers split what arrives into lines, append them to lines_ under mu_ and notify cv_, on
 * which WaitLine and Wait sleep. openStreams_ counts the readers still at work, so reaching zero
 * means no further line can come. The exit status is collected once and kept; the destructor kills
 * a program still running before it stops the readers.
 */
#include "support/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace qm::testsupport {

std::string BuildDir() {
  const char* d = std::getenv("QM_BUILD_DIR");
  return d != nullptr ? d : ".";
}

Process::Process(const std::string& path, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env) {
  int out[2], err[2];
  // Close-on-exec keeps the raw pipe ends out of started programs; the copies made by dup2 below
  // lack the flag and survive. A program that inherited the write end of stop_ would keep the
  // readers from noticing its closing.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);

  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    // Only the first '=' splits, so "A=b=c" is name A with value "b=c".
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only after envStrings is complete, since a growing vector may move its
  // strings.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStrings{path};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // After a failed start the pipes reach their end at once, and Wait answers 127.
  if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  outReader_ = std::thread([this, fd = out[0]] { Read(fd); });
  errReader_ = std::thread([this, fd = err[0]] { Read(fd); });
}

Process::~Process() {
  // The check on pid_ also matters for kill, where -1 would mean every process the test may
  // signal.
  if (pid_ > 0 && !Wait(std::chrono::milliseconds(0))) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::milliseconds(10000));
  }
  // A program's own children may keep its output open after it has gone (Wine's services do): the readers
  // stop here instead of waiting for them.
  ::close(stop_[1]);
  outReader_.join();
  errReader_.join();
  ::close(stop_[0]);
}

void Process::Read(int fd) {
  std::string partial;
  char buf[4096];
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    // When both pipes are ready the output comes first, so what is already buffered is read before
    // the stop takes effect. A hang-up also sets revents, and read then returns 0.
    if (p[0].revents == 0) break;  // only the stop pipe woke us
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    partial.append(buf, static_cast<size_t>(n));
    size_t nl;
    // A chunk can end in mid-line: "ab\ncd" records "ab" and keeps "cd" for the next read.
    while ((nl = partial.find('\n')) != std::string::npos) {
      {
        std::lock_guard<std::mutex> g(mu_);
        lines_.push_back(partial.substr(0, nl));
      }
      cv_.notify_all();
      partial.erase(0, nl + 1);
    }
  }
  ::close(fd);
  std::lock_guard<std::mutex> g(mu_);
  // A last line without a newline still counts. It is added under the same lock as the countdown,
  // so whoever sees zero streams also sees this line.
  if (!partial.empty()) lines_.push_back(partial);
  --openStreams_;
  cv_.notify_all();
}

std::optional<std::string> Process::WaitLine(const std::function<bool(const std::string&)>& pred,
                                             std::chrono::milliseconds within) {
  std::unique_lock<std::mutex> lk(mu_);
  // Each call starts again at the first line, so a line printed earlier can match; within a call
  // no line is tested twice. pred runs with mu_ held and must not call Lines() or Output(). Once
  // both streams have ended the wait stops early with nothing found.
  size_t seen = 0;
  std::optional<std::string> found;
  cv_.wait_for(lk, within, [&] {
    for (; seen < lines_.size(); ++seen) {
      if (pred(lines_[seen])) {
        found = lines_[seen];
        return true;
      }
    }
    return openStreams_ == 0;
  });
  return found;
}

std::optional<std::string> Process::WaitLineContaining(const std::string& text, std::chrono::milliseconds within) {
  return WaitLine([&](const std::string& l) { return l.find(text) != std::string::npos; }, within);
}

std::vector<std::string> Process::Lines() const {
  std::lock_guard<std::mutex> g(mu_);
  return lines_;
}

std::string Process::Output() const {
  std::string out;
  for (const auto& l : Lines()) out += l + "\n";
  return out;
}

void Process::Signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::optional<int> Process::Wait(std::chrono::milliseconds within) {
  // waitpid hands out a status only once, so later calls answer from the stored one.
  if (status_) return status_;
  if (pid_ <= 0) return 127;
  // A pidfd becomes readable when the program ends: wait on it rather than polling waitpid.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(within.count()));
    ::close(pidfd);
  }
  int st = 0;
  if (::waitpid(pid_, &st, pidfd >= 0 ? WNOHANG : 0) != pid_) return std::nullopt;
  // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  // The last lines may still be in the pipes: read them before answering, so Output() is complete.
  std::unique_lock<std::mutex> lk(mu_);
  // Bounded, because children of the program may hold the pipes open; the status is returned
  // either way.
  cv_.wait_for(lk, std::chrono::seconds(5), [&] { return openStreams_ == 0; });
  return status_;
}

}  // namespace qm::testsupport
