// A wait on a condition that also ends on a Context or at a point in time, for the links' pauses and reply
// time-outs.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"

namespace qm::wire {

enum class WaitEnd { Ready, Done, Timeout };

// Waits on cv (whose mutex lk holds) until pred() holds (Ready), ctx ends (Done) or until passes (Timeout).
// pred() wins when several hold at once.
template <typename Pred>
WaitEnd WaitUntil(const base::Context& ctx, std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                  base::Clock::time_point until, Pred pred) {
  std::mutex* m = lk.mutex();
  base::Registration reg = ctx.OnDone([m, &cv] {
    { std::lock_guard<std::mutex> g(*m); }
    cv.notify_all();
  });
  cv.wait_until(lk, until, [&] { return pred() || ctx.Done(); });
  WaitEnd end = pred() ? WaitEnd::Ready : ctx.Done() ? WaitEnd::Done : WaitEnd::Timeout;
  // The callback may be blocked on m: release it before unregistering.
  lk.unlock();
  reg.Reset();
  lk.lock();
  return end;
}

// Runs call() on a thread of its own and waits for its answer until ctx ends or until passes; nothing when
// the wait ended first. For calls that cannot be interrupted (a name lookup): such a call finishes on its
// own afterwards, and discard throws its late answer away.
template <typename T, typename Call, typename Discard>
std::optional<T> RunDetached(const base::Context& ctx, base::Clock::time_point until, Call call, Discard discard) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false, abandoned = false;
    std::optional<T> value;
  };
  auto st = std::make_shared<State>();
  std::thread([st, call = std::move(call), discard = std::move(discard)]() mutable {
    T v = call();
    std::lock_guard<std::mutex> g(st->mu);
    if (st->abandoned) {
      discard(v);
    } else {
      st->value = std::move(v);
    }
    st->done = true;
    st->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lk(st->mu);
  WaitUntil(ctx, lk, st->cv, until, [&] { return st->done; });
  if (!st->done) {
    st->abandoned = true;
    return std::nullopt;
  }
  return std::move(st->value);
}

}  // namespace qm::wire
