#include "base/tasks.h"

namespace qm::base {

TaskGroup::TaskGroup(size_t workers) : max_(workers == 0 ? 1 : workers) {}

TaskGroup::~TaskGroup() {
  {
    std::unique_lock<std::mutex> lk(mu_);
    closed_ = true;
    // An acknowledgement still running on another thread will queue its job: let it, then drop it.
    idleCv_.wait(lk, [&] { return accepting_ == 0; });
    queue_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool TaskGroup::Go(std::function<void()> job, const std::function<void()>& accepted) {
  if (accepted) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (closed_) return false;
      ++accepting_;
    }
    accepted();
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    if (accepted) {
      --accepting_;
      idleCv_.notify_all();
    } else if (closed_) {
      return false;
    }
    queue_.push_back(std::move(job));
    // Threads are started on demand, so an idle agent holds none.
    if (idle_ < queue_.size() && threads_.size() < max_) threads_.emplace_back([this] { Work(); });
  }
  cv_.notify_one();
  return true;
}

void TaskGroup::Work() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lk, [&] { return !queue_.empty() || (closed_ && accepting_ == 0); });
    --idle_;
    if (queue_.empty()) return;  // closed and drained
    auto job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lk.unlock();
    job();
    lk.lock();
    --running_;
    idleCv_.notify_all();
  }
}

void TaskGroup::Close() {
  std::lock_guard<std::mutex> g(mu_);
  closed_ = true;
  cv_.notify_all();
}

size_t TaskGroup::DropQueued() {
  std::unique_lock<std::mutex> lk(mu_);
  idleCv_.wait(lk, [&] { return accepting_ == 0; });
  size_t n = queue_.size();
  queue_.clear();
  idleCv_.notify_all();
  return n;
}

bool TaskGroup::Shutdown(const Context& ctx) {
  std::unique_lock<std::mutex> lk(mu_);
  closed_ = true;
  cv_.notify_all();
  return ctx.Wait(lk, idleCv_, [&] { return running_ == 0 && queue_.empty() && accepting_ == 0; });
}

size_t TaskGroup::Pending() const {
  std::lock_guard<std::mutex> g(mu_);
  return queue_.size() + running_;
}

}  // namespace qm::base
