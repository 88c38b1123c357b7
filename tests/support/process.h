// Runs a program for a test: its standard output and error are collected line by line, a test can wait for a
// line, send signals and wait for the exit. The program is killed when the object goes away.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm::testsupport {

class Process {
 public:
  // env entries are added to (or replace in) the test's own environment.
  Process(const std::string& path, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int Pid() const { return pid_; }
  // The first output line (stdout or stderr) for which pred is true, waiting up to `within`.
  std::optional<std::string> WaitLine(const std::function<bool(const std::string&)>& pred,
                                      std::chrono::milliseconds within);
  std::optional<std::string> WaitLineContaining(const std::string& text, std::chrono::milliseconds within);
  std::vector<std::string> Lines() const;
  std::string Output() const;  // every line so far, each followed by "\n"

  void Signal(int sig) const;
  // The exit status (or 128 + signal), or nothing when it has not ended within `within`.
  std::optional<int> Wait(std::chrono::milliseconds within);

 private:
  void Read(int fd);

  int pid_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::optional<int> status_;
  int openStreams_ = 2;
  int stop_[2] = {-1, -1};  // closed by the destructor to end the readers
  std::thread outReader_, errReader_;
};

// Where the build put its programs (the QM_BUILD_DIR environment variable that the test runner sets).
std::string BuildDir();

}  // namespace qm::testsupport
