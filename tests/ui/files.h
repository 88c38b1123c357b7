// Waiting for files that another process writes, for tests.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace qm::uitest {

// A file that is missing or can't be opened reads as an empty string, not as an error.
inline std::string Read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits until done() holds, re-checking whenever a file under dir is written.
inline bool WaitForFiles(const std::filesystem::path& dir, const std::function<bool()>& done, std::chrono::milliseconds within) {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + within;
  bool ok = false;
  for (;;) {
    // The watches are set before done() runs, so a write in a watched folder just after the check
    // is already queued and wakes the poll. Walking the tree again each round picks up folders
    // created since.
    std::error_code ec;
    ::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO);
    for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory()) ::inotify_add_watch(fd, it->path().c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO);
    }
    if (done()) {
      ok = true;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
      char buf[4096];
      // Empties the event queue, or the next poll would return at once. The descriptor is
      // non-blocking, so read fails when nothing is left instead of hanging.
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace qm::uitest
