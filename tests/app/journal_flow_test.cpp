// The cash channel with the fiscal journal: a task done before a crash or restart is deleted, never printed
// again; one that was cut off is run again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app/cashws.h"
#include "app/fiscal_executor.h"
#include "app/test_fixtures.h"
#include "apperr/apperr.h"
#include "support/refusing_port.h"
#include "wsclient/capture_log.h"

using namespace qm;
using app::testing::Recorder;
using app::testing::Register;
using namespace std::chrono_literals;
using app::testing::TempConfig;

namespace {

struct CountingRunner : app::testing::RunnerNeverAsked {
  int calls = 0;
  std::optional<base::Error> fail;
  std::function<void()> during;  // runs inside Execute, as the register works
  // Fails before the closing line when it fails, so the hook before that line is never reached.
  base::Result<void> Execute(const base::Context&, std::string_view, const std::vector<std::string>&,
                             const app::BeforeLastLine&) override {
    ++calls;
    if (during) during();
    if (fail) return base::Fail(*fail);
    return {};
  }
};

struct StateAtDeletion : app::QueueTaskDeleter {
  journal::Journal* j = nullptr;
  std::vector<std::pair<std::string, journal::State>> seen;
  base::Result<void> DeleteQueueTask(const base::Context&, std::string_view uuid) override {
    seen.emplace_back(uuid, j->Get(uuid));
    return {};
  }
};

std::string Frame(const std::string& uuid) {
  const std::string task =
      R"({"v":1,"kind":"fiscal_receipt","order":{"id":7,"total_to_pay":"1.00",)"
      R"("products":[{"name":"Kubek","quantity":1,"price":"1.00","tax_rate":"23.00"}]}})";
  return base::Dump(base::Json{{"uuid", uuid}, {"task", task}});
}

class JournalFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("qm-journal-flow-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    cfg.Set([](config::Config& c) { c.CashRegister.Protocol = "elzab"; });
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // One run of the agent: a fresh channel, a fresh duplicate filter, the journal read from the disk.
  struct Run {
    std::unique_ptr<journal::Journal> j;
    apiclient::Idempotency dedup{1000};
    StateAtDeletion deleter;
    Recorder rec;
    std::unique_ptr<app::CashChannel> ch;
  };
  std::unique_ptr<Run> Start(app::FiscalRunner& runner) {
    auto r = std::make_unique<Run>();
    auto opened = journal::Journal::Open(dir.string(), log.Logger());
    if (!opened) ADD_FAILURE() << opened.error().Text();
    r->j = std::move(*opened);
    r->deleter.j = r->j.get();
    r->ch = std::make_unique<app::CashChannel>(cfg.store, runner, &r->deleter, &r->dedup, log.Logger(),
                                               r->rec.Func());
    r->ch->Journal = r->j.get();
    return r;
  }

  std::filesystem::path dir;
  TempConfig cfg;
  testsupport::CaptureLog log;
};

}  // namespace

TEST_F(JournalFlow, ADoneTaskIsDeletedNotPrintedAfterARestart) {
  CountingRunner runner;
  {
    auto run = Start(runner);
    // While the register works the task is recorded as started; it is done before it is deleted.
    runner.during = [&] { EXPECT_EQ(run->j->Get("u1"), journal::State::Started); };
    run->ch->handleTaskFrame(Frame("u1"));
    ASSERT_EQ(runner.calls, 1);
    ASSERT_EQ(run->deleter.seen.size(), 1u);
    EXPECT_EQ(run->deleter.seen[0].second, journal::State::Done);
  }
  // The agent went down before the deletion reached the server, which delivers the task again.
  runner.during = nullptr;
  auto run = Start(runner);
  run->ch->handleTaskFrame(Frame("u1"));
  EXPECT_EQ(runner.calls, 1);
  EXPECT_EQ(run->deleter.seen.size(), 1u);
  EXPECT_EQ(run->rec.Names(), (std::vector<std::string>{"fiscal:command", "fiscal:result"}));
  EXPECT_EQ(run->rec.Events()[1].Payload["status"], "success");
  EXPECT_EQ(log.With("duplicate task, skipping print").size(), 1u);
}

TEST_F(JournalFlow, ATaskCutOffRunsAgain) {
  CountingRunner runner;
  runner.fail = apperr::Error(apperr::RegisterDeviceError, "cash register rejected the transaction: ezlab: timeout");
  {
    auto run = Start(runner);
    run->ch->handleTaskFrame(Frame("u2"));
    EXPECT_EQ(run->j->Get("u2"), journal::State::Started);
    EXPECT_TRUE(run->deleter.seen.empty());
  }
  runner.fail.reset();
  auto run = Start(runner);
  EXPECT_EQ(run->j->Get("u2"), journal::State::Started);
  run->ch->handleTaskFrame(Frame("u2"));
  EXPECT_EQ(runner.calls, 2);
  EXPECT_EQ(run->j->Get("u2"), journal::State::Done);
  EXPECT_EQ(log.With("fiscal task was interrupted before, running it again").size(), 1u);
}

// The executor, with a status query that fails as often as asked first.
struct StatusFailsAtFirst : app::FiscalRunner {
  app::FiscalExecutor& ex;
  int failures;
  StatusFailsAtFirst(app::FiscalExecutor& e, int n) : ex(e), failures(n) {}
  base::Result<void> Execute(const base::Context& ctx, std::string_view protocol, const std::vector<std::string>& lines,
                             const app::BeforeLastLine& beforeLast) override {
    return ex.Execute(ctx, protocol, lines, beforeLast);
  }
  base::Result<fiscal::Status> TestConnection(const base::Context& ctx, std::string_view protocol) override {
    if (failures > 0) {
      --failures;
      return base::Fail(apperr::Error(apperr::RegisterConnectFailed, "cannot reach the cash register"));
    }
    return ex.TestConnection(ctx, protocol);
  }
};

// A receipt whose closing line went out without a good answer may or may not be printed. Only the register
// knows, and it is asked at once. A register that answered, if unreadably, took the line: when it cannot be
// asked at once, it is asked before anything else reaches it, across restarts of the agent, as it is when the
// agent died waiting. A register that hung up, or gave no answer and cannot be asked, may come back restarted,
// its open receipt forgotten, so then the task runs again as one cut off. Run against the simulator.
TEST_F(JournalFlow, AReceiptWhoseEndIsInDoubtIsSettledByTheRegister) {
  struct Case {
    std::string name;
    std::vector<std::string> fault;  // what the register does with the closing line
    int statusFailures;              // status queries that fail before one gets through
    bool diedBeforeTheLine;          // the agent died after recording the closing line, before it went out
    journal::State afterFirst;       // the uuid's state once the first delivery ended
    bool printed;                    // the register printed the receipt in the first delivery
    int queries;                     // status queries that reached the register
  } cases[] = {
      {"garbled answer, asked at once", {"--bad-crc", "LCL\\x1dRA"}, 0, false, journal::State::Done, true, 1},
      {"garbled answer, asked after a restart", {"--bad-crc", "LCL\\x1dRA"}, 1, false, journal::State::Closing, true,
       1},
      {"refused", {"--refuse", "LCL\\x1dRA"}, 0, false, journal::State::Started, false, 2},
      {"unanswered", {"--silent", "LCL\\x1dRA"}, 0, false, journal::State::Started, false, 2},
      {"unanswered, register out of reach", {"--silent", "LCL\\x1dRA"}, 1, false, journal::State::Started, false, 1},
      {"register hung up without an answer", {"--close-after", "6"}, 0, false, journal::State::Started, false, 0},
      {"agent died before the closing line", {"--silent", "LCL\\x1dRA"}, 0, true, journal::State::Closing, false, 3},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uuid = "u-doubt-" + std::to_string(++n);
    std::vector<std::string> args = {"--protocol", "elzab"};
    args.insert(args.end(), c.fault.begin(), c.fault.end());
    Register reg(args);
    cfg.UseTCPRegister(reg.port);
    app::FiscalExecutor ex(cfg.store);
    ex.ElzabOptions.Pause = 10ms;
    ex.ElzabOptions.ReplyTimeout = 1500ms;
    StatusFailsAtFirst runner(ex, c.statusFailures);
    {
      auto run = Start(runner);
      run->ch->handleTaskFrame(Frame(uuid));
      if (c.diedBeforeTheLine) {
        ASSERT_TRUE(run->j->Closing(uuid));
      }
      EXPECT_EQ(run->j->Get(uuid), c.afterFirst);
      EXPECT_EQ(run->deleter.seen.size(), c.afterFirst == journal::State::Done ? 1u : 0u);
    }
    if (c.afterFirst == journal::State::Closing) {
      // The agent starts again and cannot reach the register at first: nothing may be decided or printed.
      testsupport::RefusingPort off;
      cfg.UseTCPRegister(off.Port());
      auto run = Start(runner);
      run->ch->handleTaskFrame(Frame(uuid));
      EXPECT_EQ(run->j->Get(uuid), journal::State::Closing);
      ASSERT_EQ(run->rec.Events().size(), 2u);
      EXPECT_EQ(run->rec.Events()[1].Payload["error"]["code"], "register_connect_failed");
      cfg.UseTCPRegister(reg.port);
    }
    auto run = Start(runner);
    run->ch->handleTaskFrame(Frame(uuid));

    // Every delivery ended with the register's last word, a status query; it logs each command it takes, so
    // once that query is in, everything before it is too.
    // Without a query, the last word is the register hanging up on the rerun's closing line.
    const std::string last = c.queries > 0 ? R"("st\t")" : "closing the connection on frame";
    int seen = 0;
    EXPECT_TRUE(reg.proc.WaitLine(
        [&](const std::string& l) {
          return l.find(last) != std::string::npos && ++seen == (c.queries > 0 ? c.queries : 2);
        },
        10s))
        << reg.proc.Output();
    std::vector<std::string> journal;
    int asked = 0;  // none after the last: every query came before its delivery ended
    for (const auto& l : reg.proc.Lines()) {
      if (l.starts_with("receipt ")) journal.push_back(l);
      if (l.find(R"("st\t")") != std::string::npos) ++asked;
    }
    auto count = [&](std::string_view what) {
      return std::count_if(journal.begin(), journal.end(), [&](const std::string& l) { return l.ends_with(what); });
    };
    if (c.printed) {
      // Printed once, recorded done, deleted once: no delivery printed it again.
      EXPECT_EQ(count(" closed"), 1) << reg.proc.Output();
      EXPECT_EQ(count(" opened"), 1) << reg.proc.Output();
      EXPECT_EQ(run->j->Get(uuid), journal::State::Done);
      EXPECT_EQ(run->deleter.seen.size(), 1u);
    } else {
      // Not printed: the task ran again from its start, its opening cancel voiding the receipt left open.
      EXPECT_EQ(count(" closed"), 0) << reg.proc.Output();
      EXPECT_EQ(count(" cancelled"), 1) << reg.proc.Output();
      EXPECT_EQ(count(" opened"), 2) << reg.proc.Output();
      EXPECT_TRUE(run->deleter.seen.empty());
    }
    EXPECT_EQ(asked, c.queries) << reg.proc.Output();
  }
  EXPECT_EQ(log.With("the register closed the receipt though its answer was lost; the task counts as printed").size(),
            1u);
  EXPECT_EQ(log.With("the register closed the interrupted receipt; the task counts as printed").size(), 1u);
  EXPECT_EQ(log.With("the register still holds the interrupted receipt open; the task will run again").size(), 1u);
  EXPECT_EQ(log.With("could not ask the register whether the receipt was printed; the task will run again").size(), 1u);
  EXPECT_EQ(log.With("the register hung up before answering a receipt's closing line; the task will run again").size(),
            2u);
}
