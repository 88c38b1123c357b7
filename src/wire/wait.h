// A wait on a condition that also ends on a Context or at a point in time, for the links' pauses and reply
// time-outs.
#pragma once

#include <condition_variable>
#include <mutex>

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

}  // namespace qm::wire
