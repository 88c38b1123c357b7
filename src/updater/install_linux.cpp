// Linux: the installer is the release's .deb for this architecture, installed by apt-get (through pkexec
// unless already root) in a helper process detached from the agent. The helper outlives the agent, which
// quits 1.5 s after starting it; once the install has ended and the old agent has exited, the helper starts
// the agent again for the same user: the installed one when the install succeeded, else the old one, so the
// desk is never left without its agent. The helper's output goes to "update-install.log" in the log folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/osfile.h"
#include "updater/updater.h"

extern char** environ;

namespace qm::updater {

namespace fs = std::filesystem;

namespace {

// The helper's program: constant text, every outside value arrives as an argument ($1 package file, $2 the
// agent to fall back on, $3 the installed agent, $4 the download folder to remove or ""). fd 3 is the read
// end of a pipe that only the old agent holds open: reading it to its end waits for that agent's exit, so
// the new one never meets the old one's instance lock.
constexpr const char* kHelperScript = R"SH(
say() { printf '%s %s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$*"; }
say "installing $1"
if [ "$(id -u)" -eq 0 ]; then
  apt-get install -y -- "$1"
else
  pkexec apt-get install -y -- "$1"
fi
status=$?
cat <&3 >/dev/null
exec 3<&-
agent=$2
if [ "$status" -eq 0 ]; then
  say "update installed"
  if [ -x "$3" ]; then agent=$3; fi
else
  say "update install failed (status $status), starting the old agent again"
fi
if [ -n "$4" ]; then rm -rf -- "$4"; fi
say "starting $agent --hidden"
exec "$agent" --hidden
)SH";

// The pipe whose write end lives exactly as long as this process: never closed here, the kernel closes it
// at exit, which is what the helper waits for. Both ends are close-on-exec, so no other child inherits them.
struct ExitPipe {
  int read = -1;
  int write = -1;
};

base::Result<ExitPipe> ProcessExitPipe() {
  static std::mutex mu;
  static ExitPipe p;
  std::lock_guard<std::mutex> g(mu);
  if (p.read < 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::PathError("pipe", "", errno));
    p = {fds[0], fds[1]};
  }
  return p;
}

std::string SelfPath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// Copies fd above the standard descriptors, close-on-exec, so that the child's dup2 onto 0..3 can never
// land on one of its own sources.
int High(int fd) { return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 10); }

}  // namespace

std::string_view PlatformOS() { return "linux"; }

std::string_view PlatformArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "i386";
#elif defined(__arm__)
  return "armhf";
#else
  return "unknown";
#endif
}

base::Result<void> Updater::Install(const std::string& path) {
  std::string lower = path;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!lower.ends_with(".deb")) return base::Failf("unexpected installer type: {}", path);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    base::Error cause = base::PathError("stat", path, errno);
    return base::Fail(base::Error(fmt::format("installer file not found: {} ({})", path, cause.Text()), cause));
  }
  auto startFailed = [&](const base::Error& cause) {
    return base::Fail(base::Error::Wrap(fmt::format("start installer at {}", path), cause));
  };

  std::string relaunch = settings_.Relaunch.empty() ? SelfPath() : settings_.Relaunch;
  if (relaunch.empty()) return startFailed(base::Error("cannot tell where this agent's program is"));
  // The download folder goes with the helper; a package from anywhere else is left where it is.
  fs::path folder = fs::path(path).parent_path();
  std::string cleanup = folder.filename().string().starts_with("kv-printer-update") ? folder.string() : "";

  std::error_code ec;
  fs::path logDir = !settings_.LogDir.empty()   ? fs::path(settings_.LogDir)
                    : !settings_.TempDir.empty() ? fs::path(settings_.TempDir)
                                                 : fs::temp_directory_path(ec);
  std::string logPath = (logDir / "update-install.log").string();
  // The log folder appears with the log's first record; the helper may come first.
  (void)base::MkdirAll(logDir.string(), 0700);

  auto exitPipe = ProcessExitPipe();
  if (!exitPipe) return startFailed(exitPipe.error());

  // Everything the child needs is made before fork: after it, only async-signal-safe calls.
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (logFd < 0) return startFailed(base::PathError("open", logPath, errno));
  int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int status[2] = {-1, -1};
  if (nullFd < 0 || ::pipe2(status, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(logFd);
    if (nullFd >= 0) ::close(nullFd);
    return startFailed(base::PathError("pipe", "", err));
  }
  int srcIn = High(nullFd), srcOut = High(logFd), srcWait = High(exitPipe->read), statusW = High(status[1]);
  ::close(nullFd);
  ::close(logFd);
  ::close(status[1]);
  auto closeAll = [&] {
    for (int fd : {srcIn, srcOut, srcWait, statusW}) {
      if (fd >= 0) ::close(fd);
    }
  };
  if (srcIn < 0 || srcOut < 0 || srcWait < 0 || statusW < 0) {
    int err = errno;
    closeAll();
    ::close(status[0]);
    return startFailed(base::PathError("dup", "", err));
  }

  std::vector<std::string> args = {"/bin/sh", "-c", kHelperScript, "qm-update-install",
                                   path,      relaunch, settings_.Installed, cleanup};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t child = ::fork();
  if (child == 0) {
    // A session of its own, then a second fork: the helper is nobody's child and no terminal's.
    ::setsid();
    pid_t helper = ::fork();
    if (helper != 0) ::_exit(helper < 0 ? 1 : 0);
    ::dup2(srcIn, 0);
    ::dup2(srcOut, 1);
    ::dup2(srcOut, 2);
    ::dup2(srcWait, 3);
    // Whatever else this process had open stays behind; the status pipe closes itself at exec.
    ::close_range(4, ~0U, CLOSE_RANGE_CLOEXEC);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve("/bin/sh", argv.data(), environ);
    int err = errno;
    ssize_t ignored = ::write(statusW, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  int forkErr = errno;
  closeAll();
  if (child < 0) {
    ::close(status[0]);
    return startFailed(base::PathError("fork", "", forkErr));
  }
  int childStatus = 0;
  while (::waitpid(child, &childStatus, 0) < 0 && errno == EINTR) {
  }
  // Closes at the helper's exec (nothing read) or carries the errno of a failed exec.
  int execErr = 0;
  ssize_t n;
  while ((n = ::read(status[0], &execErr, sizeof execErr)) < 0 && errno == EINTR) {
  }
  ::close(status[0]);
  if (!WIFEXITED(childStatus) || WEXITSTATUS(childStatus) != 0) {
    return startFailed(base::Error("cannot detach the install helper"));
  }
  if (n == static_cast<ssize_t>(sizeof execErr)) return startFailed(base::PathError("exec", "/bin/sh", execErr));
  log_.Info("installer started", {{"path", path}, {"log", logPath}});
  return {};
}

}  // namespace qm::updater
