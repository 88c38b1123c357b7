// Fiscal task frames waiting for their turn while the register is busy or down.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/cashws.h"
#include "app/test_fixtures.h"

using namespace qm;
using app::testing::Recorder;
using app::testing::TempConfig;

namespace {

// A register that holds every receipt until released.
struct HeldRunner : app::testing::RunnerNeverAsked {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  bool held = true;
  base::Result<void> Execute(const base::Context& ctx, std::string_view, const std::vector<std::string>&,
                             const app::BeforeLastLine&) override {
    std::unique_lock<std::mutex> lk(mu);
    ++calls;
    cv.notify_all();
    ctx.Wait(lk, cv, [&] { return !held; });
    return {};
  }
  void WaitCalls(int n) {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return calls >= n; });
  }
  void Release() {
    std::lock_guard<std::mutex> g(mu);
    held = false;
    cv.notify_all();
  }
};

std::string Frame(const std::string& uuid) {
  const std::string task =
      R"({"v":1,"kind":"fiscal_receipt","order":{"id":7,"total_to_pay":"1.00",)"
      R"("products":[{"name":"Kubek","quantity":1,"price":"1.00","tax_rate":"23.00"}]}})";
  return base::Dump(base::Json{{"uuid", uuid}, {"task", task}});
}

}  // namespace

TEST(CashChannel, RedeliveriesOfAWaitingTaskAreNotQueuedAgain) {
  TempConfig cfg;
  cfg.Set([](config::Config& c) { c.CashRegister.Protocol = "elzab"; });
  HeldRunner runner;
  Recorder rec;
  app::CashChannel ch(cfg.store, runner, nullptr, nullptr, logging::Default(), rec.Func());
  base::TaskGroup tasks(1);

  ASSERT_TRUE(ch.Submit(Frame("running"), tasks));
  runner.WaitCalls(1);
  // The server keeps delivering what is still queued while the register does not answer.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(ch.Submit(Frame("waiting"), tasks));
    ASSERT_TRUE(ch.Submit(Frame("running"), tasks));
  }
  EXPECT_EQ(tasks.Pending(), 2u);  // the running task and one waiting copy

  runner.Release();
  ASSERT_TRUE(tasks.Shutdown(base::Context::Background()));
  EXPECT_EQ(runner.calls, 2);
  int results = 0;
  for (const auto& e : rec.Events()) results += e.Name == "fiscal:result" ? 1 : 0;
  EXPECT_EQ(results, 2);
}

TEST(CashChannel, AUuidIsFreeAgainOnceItsTaskEnded) {
  TempConfig cfg;
  cfg.Set([](config::Config& c) { c.CashRegister.Protocol = "elzab"; });
  HeldRunner runner;
  runner.Release();
  app::CashChannel ch(cfg.store, runner, nullptr, nullptr, logging::Default(), nullptr);
  {
    base::TaskGroup tasks(1);
    ASSERT_TRUE(ch.Submit(Frame("u1"), tasks));
    ASSERT_TRUE(tasks.Shutdown(base::Context::Background()));
  }
  // A failed or refused run leaves the task queued on the server, whose next delivery must run again.
  base::TaskGroup tasks(1);
  ASSERT_TRUE(ch.Submit(Frame("u1"), tasks));
  ASSERT_TRUE(tasks.Shutdown(base::Context::Background()));
  EXPECT_EQ(runner.calls, 2);
  // Refused when intake has closed, and not claimed by the refusal.
  EXPECT_FALSE(ch.Submit(Frame("u2"), tasks));
  base::TaskGroup again(1);
  ASSERT_TRUE(ch.Submit(Frame("u2"), again));
  ASSERT_TRUE(again.Shutdown(base::Context::Background()));
  EXPECT_EQ(runner.calls, 3);
}
