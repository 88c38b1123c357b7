// The cash channel with the fiscal journal: a task done before a crash or restart is deleted, never printed
// again; one that was cut off is run again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app/cashws.h"
#include "app/test_fixtures.h"
#include "apperr/apperr.h"
#include "wsclient/capture_log.h"

using namespace qm;
using app::testing::Recorder;
using app::testing::TempConfig;

namespace {

struct CountingRunner : app::FiscalRunner {
  int calls = 0;
  std::optional<base::Error> fail;
  std::function<void()> during;  // runs inside Execute, as the register works
  base::Result<void> Execute(const base::Context&, std::string_view, const std::vector<std::string>&) override {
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
  std::unique_ptr<Run> Start(CountingRunner& runner) {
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
