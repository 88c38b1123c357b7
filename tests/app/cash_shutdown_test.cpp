// Shutting the application down while fiscal work is running and waiting.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "wsclient/capture_log.h"

using namespace qm;

namespace {

class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The settings folder of the application, in a folder of its own.
class TempHome {
 public:
  TempHome() : dir_(std::filesystem::temp_directory_path() / ("qm-app-home-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
    ::unsetenv("APPDATA");
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  ~TempHome() { std::filesystem::remove_all(dir_); }

 private:
  std::filesystem::path dir_;
};

}  // namespace

TEST(AppShutdown, NoReceiptStartsOnceDrainingBegan) {
  TempHome home;
  auto made = app::New(false);
  ASSERT_TRUE(made) << made.error().Text();
  app::App& a = **made;
  testsupport::CaptureLog log;
  a.Log = log.Logger();

  Gate printing, receipt, running;
  ASSERT_TRUE(a.Jobs->Go([&] { printing.Wait(); }));
  ASSERT_TRUE(a.FiscalTasks->Go([&] {
    running.Open();
    receipt.Wait();
  }));
  running.Wait();
  std::atomic<bool> waitingRan{false}, lateRan{false};
  ASSERT_TRUE(a.FiscalTasks->Go([&] { waitingRan = true; }));

  std::atomic<bool> drained{false};
  std::thread drain([&] { drained = a.Drain(base::Context::Background()); });
  // While the print job still runs, nothing new is taken, print or fiscal.
  bool closed = log.Wait("work intake closed");
  EXPECT_TRUE(closed);
  EXPECT_FALSE(a.FiscalTasks->Go([&] { lateRan = true; }));
  EXPECT_FALSE(a.Jobs->Go([] {}));
  if (closed) {
    EXPECT_EQ(log.With("work intake closed")[0].Attrs["fiscal_tasks_dropped"], 1);
  }
  printing.Open();
  receipt.Open();
  drain.join();

  EXPECT_TRUE(drained);
  EXPECT_FALSE(waitingRan);  // dropped: the server delivers it again
  EXPECT_FALSE(lateRan);
}
