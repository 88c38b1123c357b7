#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/tasks.h"
#include "base/timefmt.h"

using namespace qm::base;
using namespace std::chrono_literals;

TEST(Quote, GoRules) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"Label Printer", R"("Label Printer")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"Łódź", "\"Łódź\""},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"\xe2\x82", R"("\xe2\x82")"},  // truncated sequence: each byte escaped
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Error, WrapKeepsCauseAndIdentity) {
  Error root("connection refused");
  Error wrapped = Error::Wrap("wire: dial 1.2.3.4:1", root);
  Error outer = Error::Wrap("register", wrapped);
  EXPECT_EQ(outer.Text(), "register: wire: dial 1.2.3.4:1: connection refused");
  EXPECT_TRUE(outer.Is(root));
  EXPECT_FALSE(outer.Is(Error("connection refused")));  // same text is not the same error
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Text(), wrapped.Text());
}

TEST(Context, CancelPropagatesToChildrenButNotParents) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(parent.ctx);
  auto grandchild = Context::WithTimeout(child.ctx, 1h);
  child.cancel();
  EXPECT_FALSE(parent.ctx.Done());
  ASSERT_TRUE(grandchild.ctx.Err());
  EXPECT_EQ(grandchild.ctx.Err()->Text(), "context canceled");
  EXPECT_TRUE(grandchild.ctx.Err()->Is(Canceled()));
}

TEST(Context, DeadlineEndsWaits) {
  auto c = Context::WithTimeout(Context::Background(), 30ms);
  auto start = Clock::now();
  auto err = c.ctx.Sleep(10s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "context deadline exceeded");
  EXPECT_LT(Clock::now() - start, 5s);
  // A child of an expired context is born expired.
  auto late = Context::WithCancel(c.ctx);
  ASSERT_TRUE(late.ctx.Err());
  EXPECT_TRUE(late.ctx.Err()->Is(DeadlineExceeded()));
}

TEST(Context, WaitWakesOnConditionOrCancel) {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  auto c = Context::WithCancel(Context::Background());
  std::thread t([&] {
    std::lock_guard<std::mutex> g(mu);
    ready = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lk(mu);
    EXPECT_TRUE(c.ctx.Wait(lk, cv, [&] { return ready; }));
  }
  t.join();

  std::thread canceler([&] { c.cancel(); });
  {
    std::unique_lock<std::mutex> lk(mu);
    EXPECT_FALSE(c.ctx.Wait(lk, cv, [] { return false; }));
  }
  canceler.join();
}

TEST(Context, RemovingARegistrationWaitsForItsRunningCallback) {
  // A slow callback is running on the canceling thread when its registration is removed: the removal
  // returns only after the callback has finished, so whatever the callback uses may be freed right after.
  auto c = Context::WithCancel(Context::Background());
  std::atomic<bool> entered{false}, finished{false};
  Registration reg = c.ctx.OnDone([&] {
    entered = true;
    entered.notify_all();
    std::this_thread::sleep_for(200ms);  // a callback that takes its time
    finished = true;
  });
  std::thread canceler([&] { c.cancel(); });
  entered.wait(false);
  reg.Reset();
  EXPECT_TRUE(finished.load()) << "the registration was removed while its callback still ran";
  canceler.join();
}

TEST(Context, CallbacksRunOnceAndNeverAfterTheirRegistrationIsGone) {
  // Each callback touches state of its own that is freed as soon as its registration is removed: a callback
  // that runs late uses freed memory (the sanitizer builds report it) and finds its "removed" mark.
  struct Slot {
    std::atomic<bool> removed{false};
    std::atomic<int> calls{0};
  };
  constexpr int kCallbacks = 20;
  std::atomic<int> late{0};
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    auto c = Context::WithCancel(Context::Background());
    std::vector<std::unique_ptr<Slot>> slots;
    std::vector<Registration> regs;
    for (int i = 0; i < kCallbacks; ++i) {
      slots.push_back(std::make_unique<Slot>());
      regs.push_back(c.ctx.OnDone([s = slots.back().get(), &late] {
        if (s->removed) late++;
        EXPECT_EQ(++s->calls, 1) << "a callback ran twice";
      }));
    }
    std::thread t([&] { c.cancel(); });
    for (int i = 0; i < kCallbacks; ++i) {
      regs[i].Reset();
      slots[i]->removed = true;
      slots[i].reset();
    }
    t.join();
  }
  EXPECT_EQ(late.load(), 0);

  // Registrations kept until the cancel: every callback runs, once.
  auto c = Context::WithCancel(Context::Background());
  std::atomic<int> calls{0};
  std::vector<Registration> regs;
  for (int i = 0; i < kCallbacks; ++i) regs.push_back(c.ctx.OnDone([&calls] { calls++; }));
  c.cancel();
  c.cancel();
  EXPECT_EQ(calls.load(), kCallbacks);
}

TEST(TimeFmt, ThreeForms) {
  setenv("TZ", "UTC", 1);
  tzset();
  SysTime t = SysTime(std::chrono::seconds(1700000000)) + 120ms;
  EXPECT_EQ(RFC3339Millis(t), "2023-11-14T22:13:20.120Z");
  EXPECT_EQ(RFC3339Nano(t), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(RFC3339Seconds(t), "2023-11-14T22:13:20Z");
  EXPECT_EQ(RFC3339Nano(SysTime(std::chrono::seconds(1700000000))), "2023-11-14T22:13:20Z");
  setenv("TZ", "Europe/Warsaw", 1);
  tzset();
  EXPECT_EQ(RFC3339Millis(t), "2023-11-14T23:13:20.120+01:00");
  unsetenv("TZ");
  tzset();
}

TEST(Json, StrictReadersAndGoStyleMembers) {
  auto j = ParseJson(R"({"Price":"1.00","qty":2,"big":18446744073709551615,"frac":1.5,"name":null,"price":"2.00"})");
  ASSERT_TRUE(j);
  std::string price;
  ASSERT_TRUE(ReadString(*j, "price", price, "price"));
  EXPECT_EQ(price, "2.00");  // case-folded match, later member wins
  int64_t n = 0;
  ASSERT_TRUE(ReadInt(*j, "qty", n, "qty"));
  EXPECT_EQ(n, 2);
  EXPECT_FALSE(ReadInt(*j, "big", n, "big"));
  EXPECT_FALSE(ReadInt(*j, "frac", n, "frac"));
  std::string keep = "kept";
  ASSERT_TRUE(ReadString(*j, "name", keep, "name"));
  EXPECT_EQ(keep, "kept");
  auto wrong = ReadString(*j, "qty", keep, "qty");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "json: cannot unmarshal number into field qty of type string");
  EXPECT_FALSE(ParseJson("{\"a\":"));
  EXPECT_TRUE(EqualFold("ŁÓDŹ", "łódź"));
  EXPECT_TRUE(EqualFold("ПРИВЕТ", "привет"));
}

TEST(TaskGroup, RunsConcurrentlyWithinTheBoundAndShutsDownBounded) {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, peak = 0, done = 0;
  bool release = false;
  std::vector<int> acks;
  {
    TaskGroup g(3);
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(g.Go(
          [&] {
            std::unique_lock<std::mutex> lk(mu);
            peak = std::max(peak, ++inside);
            cv.notify_all();
            cv.wait(lk, [&] { return release; });
            --inside;
            ++done;
          },
          [&acks, i] { acks.push_back(i); }));
    }
    EXPECT_EQ(acks.size(), 10u);  // acknowledged at once, on this thread, although only three can run
    {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return inside == 3; });
    }
    EXPECT_EQ(g.Pending(), 10u);
    // With the running jobs blocked, a bounded shutdown gives up at its deadline; intake is closed.
    auto c = Context::WithTimeout(Context::Background(), 50ms);
    EXPECT_FALSE(g.Shutdown(c.ctx));
    bool acked = false;
    EXPECT_FALSE(g.Go([] {}, [&] { acked = true; }));
    EXPECT_FALSE(acked);
    {
      std::lock_guard<std::mutex> lk(mu);
      release = true;
    }
    cv.notify_all();
    // Every accepted job still runs: none is lost to the shutdown.
    EXPECT_TRUE(g.Shutdown(Context::Background()));
  }
  EXPECT_EQ(peak, 3);
  EXPECT_EQ(done, 10);
}
