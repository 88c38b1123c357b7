// Cancellation contexts: cancel, deadline and parent, like Go's context. Every blocking operation takes one;
// waits end on cancellation, on the deadline or on the awaited event, never by polling.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace qm::base {

using Clock = std::chrono::steady_clock;

// The sentinel errors, "context canceled" and "context deadline exceeded"; compare with Error::Is.
const Error& Canceled();
const Error& DeadlineExceeded();

class Context;

// Unregisters a done-callback when destroyed; waits for a callback that is running at that moment.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&&) noexcept = default;
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Reset(); }
  void Reset();

 private:
  friend class Context;
  struct State;
  std::shared_ptr<void> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The root context: never canceled, no deadline.
  static Context Background();

  // A child canceled by the returned function (with Canceled()), by its parent, or at its deadline.
  struct WithCancelResult;
  static WithCancelResult WithCancel(const Context& parent);
  static WithCancelResult WithTimeout(const Context& parent, Clock::duration d);
  static WithCancelResult WithDeadline(const Context& parent, Clock::time_point deadline);

  // Why the context ended, or nullopt while it runs.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps for d unless the context ends first; returns the context's error in that case.
  std::optional<Error> Sleep(Clock::duration d) const;
  // Blocks until the context ends.
  void WaitDone() const;

  // Calls fn once, on the canceling thread, when the context ends. When the context has already ended, fn is
  // not called: callers check Err() after registering.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // Waits on cv (whose mutex lk holds) until pred() or the context ends; returns pred().
  template <typename Pred>
  bool Wait(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Pred pred) const {
    std::mutex* m = lk.mutex();
    Registration reg = OnDone([m, &cv] {
      { std::lock_guard<std::mutex> g(*m); }
      cv.notify_all();
    });
    cv.wait(lk, [&] { return pred() || Done(); });
    bool ok = pred();
    // The callback may be blocked on m: release it before unregistering.
    lk.unlock();
    reg.Reset();
    lk.lock();
    return ok;
  }

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

using CancelFunc = std::function<void()>;

struct Context::WithCancelResult {
  Context ctx;
  CancelFunc cancel;
};

}  // namespace qm::base
