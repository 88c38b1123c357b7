/*
 * Implements a tree of cancellation in which the first error recorded in a shared State ends that
 * context for good. Cancel stores the error, wakes the threads in Sleep and WaitDone, then runs
 * the registered callbacks with the mutex released. A child context is itself such a callback on
 * its parent, so an end spreads downwards on the canceling thread. A deadline earlier than the
 * parent's goes to one background thread, which calls the same Cancel. The timer queue,
 * registrations and cancel functions hold states weakly, so they do not prolong a context's life.
 */
#include "base/context.h"

#include <map>
#include <thread>
#include <vector>

namespace qm::base {

const Error& Canceled() {
  static const Error e("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  // Starts at 1 because 0 stands for "none", both in running and in a Registration's id_.
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Ids whose callback is running now, so that unregistering can wait for it.
  uint64_t running = 0;
  std::thread::id runningOn;
  std::condition_variable runningDone;
  Registration parentReg;

  void Cancel(const Error& why) {
    std::unique_lock<std::mutex> lk(mu);
    // The first cause wins: when a cancel races with a deadline or the parent, the later call
    // changes nothing and runs no callback again.
    if (err) return;
    err = why;
    cv.notify_all();
    // One callback at a time leaves the map, so that unregistering either removes it or waits for it.
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      std::function<void()> fn = std::move(it->second);
      running = it->first;
      runningOn = std::this_thread::get_id();
      callbacks.erase(it);
      // Released because callbacks may take this mutex themselves: the one a child registers locks
      // it to read err.
      lk.unlock();
      fn();
      lk.lock();
      running = 0;
      runningDone.notify_all();
    }
  }
};

struct Registration::State {
  std::weak_ptr<Context::State> ctx;
};

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Registration::Reset() {
  if (!state_) return;
  auto st = std::static_pointer_cast<Registration::State>(state_);
  if (auto ctx = st->ctx.lock()) {
    std::unique_lock<std::mutex> lk(ctx->mu);
    ctx->callbacks.erase(id_);
    // A callback that unregisters itself must not wait for itself.
    if (ctx->running == id_ && ctx->runningOn != std::this_thread::get_id()) {
      // Any other id ends the wait, not just 0, since the canceling thread may already be on its
      // next callback when this thread wakes.
      ctx->runningDone.wait(lk, [&] { return ctx->running != id_; });
    }
  }
  state_.reset();
  id_ = 0;
}

namespace {

// One thread fires all deadlines; it sleeps until the earliest one.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process; never joined at exit
    return *t;
  }
  void Add(Clock::time_point at, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard<std::mutex> g(mu_);
      q_.emplace(at, std::move(s));
      if (!started_) {
        started_ = true;
        std::thread([this] { Run(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = q_.begin();
      if (Clock::now() < it->first) {
        // Add may wake this early with a nearer deadline, so the loop looks at the front of the
        // queue again.
        cv_.wait_until(lk, it->first);
        continue;
      }
      auto s = it->second.lock();
      q_.erase(it);
      // Cancel runs callbacks, and one that creates a context with a deadline would call Add,
      // which needs mu_.
      lk.unlock();
      if (s) s->Cancel(DeadlineExceeded());
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context::State>> q_;
  bool started_ = false;
};

}  // namespace

Context Context::Background() {
  static const std::shared_ptr<State> bg = std::make_shared<State>();
  return Context(bg);
}

Context::WithCancelResult Context::WithCancel(const Context& parent) {
  return WithDeadline(parent, Clock::time_point::max());
}

Context::WithCancelResult Context::WithTimeout(const Context& parent, Clock::duration d) {
  auto now = Clock::now();
  // Keeps now + d from overflowing: if max were 1000 and now 900, d = 150 would give max, meaning
  // no deadline, and d = 50 would give 950.
  auto at = d >= Clock::time_point::max() - now ? Clock::time_point::max() : now + d;
  return WithDeadline(parent, at);
}

Context::WithCancelResult Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = std::make_shared<State>();
  auto pd = parent.Deadline();
  if (deadline != Clock::time_point::max()) s->deadline = deadline;
  // The earlier deadline holds: a child asking for 8 s under a parent with 5 s left gets 5 s.
  if (pd && (!s->deadline || *pd < *s->deadline)) s->deadline = pd;

  std::weak_ptr<State> weak = s;
  // The parent is alive while its callbacks run, and its error is set by then.
  State* ps = parent.s_.get();
  // Registered before parent.Err() is read below: OnDone drops fn once the parent has ended, so
  // the reverse order could miss an end falling between the two.
  s->parentReg = parent.OnDone([weak, ps] {
    std::optional<Error> why;
    {
      std::lock_guard<std::mutex> g(ps->mu);
      why = ps->err;
    }
    if (auto c = weak.lock()) c->Cancel(why.value_or(Canceled()));
  });
  if (auto perr = parent.Err()) {
    s->Cancel(*perr);
  } else if (s->deadline && *s->deadline != pd.value_or(Clock::time_point::min())) {
    // A deadline inherited from the parent fires through the parent.
    if (Clock::now() >= *s->deadline) {
      s->Cancel(DeadlineExceeded());
    } else {
      DeadlineTimer::Get().Add(*s->deadline, weak);
    }
  }
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->Cancel(Canceled());
  };
  return {Context(s), std::move(cancel)};
}

std::optional<Error> Context::Err() const {
  std::lock_guard<std::mutex> g(s_->mu);
  return s_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard<std::mutex> g(s_->mu);
  return s_->deadline;
}

std::optional<Error> Context::Sleep(Clock::duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock<std::mutex> lk(s_->mu);
  s_->cv.wait_until(lk, until, [&] { return s_->err.has_value(); });
  // Still nullopt when the full time passed without the context ending.
  return s_->err;
}

void Context::WaitDone() const {
  std::unique_lock<std::mutex> lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->err.has_value(); });
}

Registration Context::OnDone(std::function<void()> fn) const {
  Registration r;
  std::lock_guard<std::mutex> g(s_->mu);
  if (s_->err) return r;
  uint64_t id = s_->nextId++;
  s_->callbacks.emplace(id, std::move(fn));
  auto st = std::make_shared<Registration::State>();
  st->ctx = s_;
  r.state_ = st;
  r.id_ = id;
  return r;
}

}  // namespace qm::base
