// A bounded group of worker threads for short jobs (print jobs, fiscal tasks). Jobs run concurrently and
// unordered, at most `workers` at a time; the rest wait in a queue. Shutdown stops intake and waits, within a
// bound, for every accepted job, so that no job is lost half-done or outlives the objects it uses.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"

namespace qm::base {

class TaskGroup {
 public:
  explicit TaskGroup(size_t workers);
  // Drops jobs that have not started and waits for the running ones: call Shutdown first to bound the wait.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Queues a job; false once shutdown has begun (the job is not run). When given, `accepted` runs on the
  // caller's thread once the job is sure to be taken and before it can start (an acknowledgement that must
  // precede the job's own replies).
  bool Go(std::function<void()> job, const std::function<void()>& accepted = {});

  // Stops intake: Go refuses from now on. Accepted jobs still run.
  void Close();
  // Drops the accepted jobs that have not started (they never run) and returns how many. An acknowledgement
  // still running on another thread is waited for first, so that its job is dropped too.
  size_t DropQueued();

  // Stops intake and waits until every accepted job, queued or running, has finished, or ctx ends. Returns
  // true when nothing is left.
  bool Shutdown(const Context& ctx);

  // Jobs queued or running.
  size_t Pending() const;

 private:
  void Work();

  const size_t max_;
  mutable std::mutex mu_;
  std::condition_variable cv_;      // work arrived or closing
  std::condition_variable idleCv_;  // a job finished
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  size_t running_ = 0;
  size_t accepting_ = 0;  // accepted, acknowledgement still running on the caller's thread
  bool closed_ = false;
};

}  // namespace qm::base
