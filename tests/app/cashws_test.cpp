/*
 * Feeds task frames to a CashChannel and checks what each leaves behind: the events sent, the
 * register work asked for, the deletion from the server's queue and the uuid remembered as done.
 * Most calls to handleTaskFrame run on the test's own thread, so their effects can be read as soon
 * as it returns. FakeRunner and FakeDeleter record what they are asked and fail on demand, while
 * the last test puts a FiscalExecutor and simulated registers in the runner's place. The fakes,
 * the settings and the recorder are declared before the channel in each test, so they outlive it.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "app/cashws.h"
#include "app/fiscal_executor.h"
#include "apperr/apperr.h"
#include "app/test_fixtures.h"
#include "fiscal/dispatch/dispatch.h"
#include "fiscal/task.h"
#include "support/process.h"

using namespace qm;
using app::testing::Recorder;
using app::testing::Register;
using app::testing::TempConfig;
using namespace std::chrono_literals;

namespace {

// Execute and the waiting methods share their state under mu. The tests read calls without the
// lock, which holds only because they do so after handleTaskFrame has returned or its thread has
// been joined.
struct FakeRunner : app::testing::RunnerNeverAsked {
  struct Call {
    std::string protocol;
    std::vector<std::string> lines;
    // Empty when the context has no deadline, which keeps a missing limit apart from one that has
    // nearly run out.
    std::optional<base::Clock::duration> left;  // time left until the context's deadline, at the call
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Call> calls;
  // Looked at only after the call is recorded, so a refused receipt still counts as executed.
  std::optional<base::Error> fail;
  bool block = false;  // hold every Execute until released
  bool entered = false;

  base::Result<void> Execute(const base::Context& ctx, std::string_view protocol,
                             const std::vector<std::string>& lines, const app::BeforeLastLine&) override {
    std::unique_lock<std::mutex> lk(mu);
    std::optional<base::Clock::duration> left;
    // Measured before the wait below, so time spent held does not shrink the figure.
    if (auto d = ctx.Deadline()) left = *d - base::Clock::now();
    calls.push_back({std::string(protocol), lines, left});
    entered = true;
    cv.notify_all();
    ctx.Wait(lk, cv, [&] { return !block; });
    if (fail) return base::Fail(*fail);
    return {};
  }
  void Release() {
    std::lock_guard<std::mutex> g(mu);
    block = false;
    cv.notify_all();
  }
  // Waiting on the flag rather than on the signal alone also covers an Execute that came in first.
  // The flag is not reset, so this tells of the first call only.
  void WaitEntered() {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return entered; });
  }
};

// The uuid is noted before fail is looked at, so deleted lists attempts, not successes: a deletion
// that failed and its repeat give two entries.
struct FakeDeleter : app::QueueTaskDeleter {
  std::mutex mu;
  std::vector<std::string> deleted;
  std::optional<base::Error> fail;
  base::Result<void> DeleteQueueTask(const base::Context&, std::string_view uuid) override {
    std::lock_guard<std::mutex> g(mu);
    deleted.emplace_back(uuid);
    if (fail) return base::Fail(*fail);
    return {};
  }
};

// The task travels as JSON text inside the outer JSON, hence the two dumps. The malformed case
// below nests the task as an object instead and so cannot use this helper.
std::string Frame(const std::string& uuid, const base::Json& task) {
  return base::Dump(base::Json{{"uuid", uuid}, {"task", base::Dump(task)}});
}

const base::Json kReceipt = base::Json::parse(R"({"v":1,"kind":"fiscal_receipt","order":{"id":7,"total_to_pay":"19.99",
  "products":[{"name":"Kubek","quantity":1,"price":"19.99","tax_rate":"23.00"}]}})");

}  // namespace

// The cases follow how far a frame gets. Without a usable uuid or task text there is no event at
// all; a task that cannot be decoded gives only a result; one whose lines cannot be built is
// announced by fiscal:command first, then fails without reaching the runner; a refusal by the
// register comes after the runner was called. Only success deletes the task.
TEST(CashChannel, TaskOutcomes) {
  struct Case {
    std::string name;
    std::string protocol;
    std::string frame;
    bool runnerFails;
    std::vector<std::string> events;  // event names in order
    // Also empty for frames that give no events, where the result is not checked.
    std::string resultCode;           // code of "fiscal:result" error, empty for success
    bool executed, deleted;
  } cases[] = {
      {"success", "elzab", Frame("u1", kReceipt), false, {"fiscal:command", "fiscal:result"}, "", true, true},
      {"success under postnet", "postnet", Frame("u1", kReceipt), false, {"fiscal:command", "fiscal:result"}, "",
       true, true},
      {"task as object is malformed", "elzab", base::Dump(base::Json{{"uuid", "u1"}, {"task", kReceipt}}), false,
       {}, "", false, false},
      {"missing uuid", "elzab", base::Dump(base::Json{{"task", base::Dump(kReceipt)}}), false, {}, "", false, false},
      {"no kind", "elzab", Frame("u1", base::Json{{"v", 1}}), false, {"fiscal:result"}, "invalid_payload", false,
       false},
      {"price as number", "elzab",
       Frame("u1", base::Json::parse(R"({"kind":"fiscal_receipt","order":{"products":[{"price":1}]}})")), false,
       {"fiscal:result"}, "invalid_payload", false, false},
      {"drawer under postnet", "postnet", Frame("u1", base::Json{{"kind", "open_drawer"}}), false,
       {"fiscal:command", "fiscal:result"}, "internal", false, false},
      {"no protocol", "", Frame("u1", kReceipt), false, {"fiscal:command", "fiscal:result"}, "internal", false, false},
      {"register refuses", "elzab", Frame("u1", kReceipt), true, {"fiscal:command", "fiscal:result"},
       "register_device_error", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempConfig cfg;
    cfg.Set([&](config::Config& x) { x.CashRegister.Protocol = c.protocol; });
    FakeRunner runner;
    if (c.runnerFails) {
      runner.fail = apperr::Error(apperr::RegisterDeviceError, "cash register rejected the transaction: E1");
    }
    FakeDeleter deleter;
    apiclient::Idempotency dedup(10);
    Recorder rec;
    app::CashChannel ch(cfg.store, runner, &deleter, &dedup, logging::Default(), rec.Func());
    ch.handleTaskFrame(c.frame);

    EXPECT_EQ(rec.Names(), c.events);
    EXPECT_EQ(!runner.calls.empty(), c.executed);
    if (!runner.calls.empty()) {
      // The lines of the configured protocol, run within the task's 30 s limit.
      const auto& call = runner.calls[0];
      EXPECT_EQ(call.protocol, c.protocol);
      fiscal::Task task;
      // The expected lines are built afresh from kReceipt, the task in every case that reaches the
      // runner. This checks that the channel passes on what the dispatcher gives for the
      // configured protocol, not what the lines say.
      ASSERT_TRUE(fiscal::DecodeTask(base::Dump(kReceipt), task));
      auto want = fiscal::dispatch::Build(c.protocol, task.Kind, task.Order);
      EXPECT_TRUE(want && call.lines == *want) << "not the lines of " << c.protocol;
      EXPECT_TRUE(call.left) << "the register work ran without a time limit";
      if (call.left) {
        EXPECT_LE(*call.left, 30s);
        // The lower bound leaves 10 s for a slow machine: 29.9 s left passes, while a limit of 15
        // s would fail.
        EXPECT_GT(*call.left, 20s);
      }
    }
    EXPECT_EQ(!deleter.deleted.empty(), c.deleted);
    // The same flag serves both checks, because a uuid may be remembered only when its receipt was
    // printed. Remembering a failed one would make its next delivery delete the task without
    // printing.
    EXPECT_EQ(dedup.Seen("u1"), c.deleted);
    // back() needs at least one event, and malformed frames give none.
    if (!c.events.empty()) {
      const base::Json result = rec.Events().back().Payload;
      EXPECT_EQ(result["uuid"], "u1");
      if (c.resultCode.empty()) {
        EXPECT_EQ(result["status"], "success");
        EXPECT_FALSE(result.contains("error"));
      } else {
        EXPECT_EQ(result["status"], "error");
        EXPECT_EQ(result["error"]["code"], c.resultCode);
      }
    }
  }
}

TEST(CashChannel, RedeliveryAfterCompletionDeletesWithoutPrinting) {
  TempConfig cfg;
  cfg.Set([](config::Config& x) { x.CashRegister.Protocol = "elzab"; });
  FakeRunner runner;
  FakeDeleter deleter;
  deleter.fail = base::Error("DELETE failed: 503 Service Unavailable");  // the first deletion fails
  apiclient::Idempotency dedup(10);
  Recorder rec;
  app::CashChannel ch(cfg.store, runner, &deleter, &dedup, logging::Default(), rec.Func());
  ch.handleTaskFrame(Frame("u9", kReceipt));
  // The second delivery finds the uuid already remembered, so all that is left for it is the
  // deletion, which now succeeds.
  deleter.fail.reset();
  ch.handleTaskFrame(Frame("u9", kReceipt));

  EXPECT_EQ(runner.calls.size(), 1u);  // one receipt, never two
  EXPECT_EQ(deleter.deleted, (std::vector<std::string>{"u9", "u9"}));
  auto ev = rec.Events();
  // Two events for each delivery: the second one reports its result too, although it prints
  // nothing.
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[1].Payload["status"], "success");  // the receipt was printed although the deletion failed
  EXPECT_EQ(ev[3].Payload["status"], "success");
}

TEST(CashChannel, RedeliveryWhileTheFirstRunsIsHeldBack) {
  TempConfig cfg;
  cfg.Set([](config::Config& x) { x.CashRegister.Protocol = "elzab"; });
  FakeRunner runner;
  runner.block = true;
  FakeDeleter deleter;
  apiclient::Idempotency dedup(10);
  Recorder rec;
  app::CashChannel ch(cfg.store, runner, &deleter, &dedup, logging::Default(), rec.Func());

  std::thread first([&] { ch.handleTaskFrame(Frame("u5", kReceipt)); });
  // Without this wait the second delivery could claim the uuid first and be held inside Execute on
  // this thread, with Release still ahead of it.
  runner.WaitEntered();
  ch.handleTaskFrame(Frame("u5", kReceipt));  // returns at once: held back
  // The one event is from the first delivery; the one held back reports nothing, not even an
  // error.
  EXPECT_EQ(rec.Names(), (std::vector<std::string>{"fiscal:command"}));
  EXPECT_TRUE(deleter.deleted.empty());
  runner.Release();
  first.join();

  EXPECT_EQ(runner.calls.size(), 1u);
  EXPECT_EQ(deleter.deleted, (std::vector<std::string>{"u5"}));
  EXPECT_EQ(rec.Names(), (std::vector<std::string>{"fiscal:command", "fiscal:result"}));
  // Once done, the uuid is free again: a later delivery is a duplicate, deleted without printing.
  ch.handleTaskFrame(Frame("u5", kReceipt));
  EXPECT_EQ(runner.calls.size(), 1u);
  EXPECT_EQ(deleter.deleted.size(), 2u);
}

TEST(CashChannel, TruncateKeepsTheFirstBytes) {
  std::string frame;
  // The characters run from '!' (33) to 'z' (122) and then repeat, so all are single printable
  // bytes and a cut starting a few bytes off would not match.
  for (int i = 0; i < 200; ++i) frame += static_cast<char>('!' + i % 90);
  EXPECT_EQ(app::truncate(frame, 120), frame.substr(0, 120));
  EXPECT_EQ(app::truncate(frame, 0), "");
  EXPECT_EQ(app::truncate("short", 120), "short");
}

// A register that takes the connection but never answers: the task ends at its time limit (made short here;
// the register's own reply wait is made longer than the test so that only the limit can end it), is not
// deleted, leaves its uuid free, and runs again in full when the server delivers it again.
TEST(CashChannel, TaskAgainstASilentRegisterEndsAtItsLimitAndRunsAgain) {
  Register silent({"--protocol", "elzab", "--silent", ""});
  // Both registers are up from the start, so moving from one to the other takes only a change of
  // port in the settings.
  Register answering({"--protocol", "elzab"});
  TempConfig cfg;
  cfg.Set([&](config::Config& x) { x.CashRegister.Protocol = "elzab"; });
  cfg.UseTCPRegister(silent.port);
  app::FiscalExecutor ex(cfg.store);
  ex.ElzabOptions.Pause = 10ms;
  ex.ElzabOptions.ReplyTimeout = 60s;
  FakeDeleter deleter;
  apiclient::Idempotency dedup(10);
  Recorder rec;
  app::CashChannel ch(cfg.store, ex, &deleter, &dedup, logging::Default(), rec.Func());
  ch.TaskLimit = 2s;

  ch.handleTaskFrame(Frame("u3", kReceipt));
  auto ev = rec.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].Payload["status"], "error");
  // A refused connection or an error from the register would give the status "error" as well; the
  // text shows that the deadline ended the task.
  EXPECT_NE(ev[1].Payload["error"]["message"].get<std::string>().find("context deadline exceeded"),
            std::string::npos)
      << ev[1].Payload;
  EXPECT_TRUE(deleter.deleted.empty());
  // Were the uuid remembered here, the second delivery would be taken for a duplicate and no
  // receipt would come out.
  EXPECT_FALSE(dedup.Seen("u3"));
  EXPECT_FALSE(silent.proc.WaitLineContaining(" closed", 0ms));

  // Delivered again, with the register answering now: the whole receipt is printed and the task deleted.
  cfg.Set([&](config::Config& x) { x.CashRegister.TCP.Port = answering.port; });
  ch.handleTaskFrame(Frame("u3", kReceipt));
  ev = rec.Events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[3].Payload["status"], "success") << ev[3].Payload;
  EXPECT_EQ(deleter.deleted, (std::vector<std::string>{"u3"}));
  EXPECT_TRUE(dedup.Seen("u3"));
  // The journal comes from another process and may lag behind the returned call, hence the waiting
  // time.
  EXPECT_TRUE(answering.proc.WaitLineContaining("receipt 1 opened", 10s)) << answering.proc.Output();
  EXPECT_TRUE(answering.proc.WaitLineContaining("receipt 1 closed", 10s)) << answering.proc.Output();
}
