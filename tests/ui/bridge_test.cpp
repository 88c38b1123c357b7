// The window bridge over the page server, as a page uses it: a real App against qm-opsim, qm-regsim and the
// CUPS queue, with a private settings folder. The desktop's tray, autostart and folder opening are doubles
// that record what they were asked (the real ones need a desktop session and are tested with it).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "app/app.h"
#include "e2e/harness.h"
#include "ui/page_client.h"
#include "ui/pageserver.h"
#include "ui/ui.h"
#include "relsim/relsim.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::base::Json;
using qm::uitest::Bridge;

namespace {

// A tray that records what the bridge asks of it.
struct TrayLog {
  // Guards `calls`, since the bridge may add to it from another thread while the test thread
  // counts.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  qm::tray::Actions actions;
  void Add(std::string c) {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back(std::move(c));
    cv.notify_all();
  }
  // A snapshot that does not wait. It suits calls that are complete before the page's reply
  // arrives, as with "Retranslate" after SaveConfig; for a call that comes later use WaitCount.
  size_t Count(const std::string& prefix) {
    std::lock_guard<std::mutex> g(mu);
    return CountLocked(prefix);
  }
  // Waits until at least n calls start with prefix: the tray hears of a status after the page does.
  bool WaitCount(const std::string& prefix, size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    // Returns the predicate's last value, so a timeout gives false instead of hanging the test.
    // The predicate runs with `mu` held and must use CountLocked: Count would lock the same
    // non-recursive mutex again.
    return cv.wait_for(lk, 30s, [&] { return CountLocked(prefix) >= n; });
  }

 private:
  // The caller must hold `mu`.
  size_t CountLocked(const std::string& prefix) const {
    return std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.starts_with(prefix); });
  }
};

// The bridge owns the tray object and may destroy it, so the record lives in a shared TrayLog that
// the test can still read after shutdown.
class RecordingTray final : public qm::tray::Tray {
 public:
  explicit RecordingTray(std::shared_ptr<TrayLog> log) : log_(std::move(log)) {}
  qm::base::Result<void> Start() override {
    log_->Add("Start");
    return {};
  }
  void Stop() override { log_->Add("Stop"); }
  void SetStatus(const std::string& p, const std::string& c, bool e) override {
    // The recorded text is what tests match by prefix: ("connected", "connected", false) becomes
    // "SetStatus connected connected false".
    log_->Add("SetStatus " + p + " " + c + (e ? " true" : " false"));
  }
  void Retranslate() override { log_->Add("Retranslate"); }

 private:
  std::shared_ptr<TrayLog> log_;
};

// What the desktop callbacks were asked, and how they should behave. `opened` and `notified` are
// read and written under `mu`; the two counters are atomic and need no lock.
struct DesktopLog {
  std::mutex mu;
  std::vector<std::string> opened;
  std::atomic<int> shown{0};
  std::atomic<int> quit{0};
  std::vector<std::string> notified;  // "title|message"
  bool autostart = false;
  bool autostartFails = false;
  // Gives a copy taken under the lock, so the caller can compare it while callbacks go on adding.
  std::vector<std::string> Opened() {
    std::lock_guard<std::mutex> g(mu);
    return opened;
  }
};

// Drops proxies and endpoint overrides inherited from the developer's shell, which could send the
// agent elsewhere than to the local simulators. It must run before Start sets its own variables,
// because three of those are in this list.
void ClearEnv() {
  for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                        "NO_PROXY", "PRINT_WS_URL", "VITE_PRINT_WS_URL", "CASH_WS_URL", "VITE_CASH_WS_URL",
                        "API_BASE_URL", "VITE_API_BASE_URL", "UPDATE_REPO", "XDG_CONFIG_HOME"}) {
    ::unsetenv(v);
  }
}

// The fixture owns one agent with its bridge, page server and first page. Tests call Start
// themselves instead of relying on SetUp, because the settings often need a simulator's port, and
// `updateAPI_` and `schedule_` must be changed before Start reads them.
class BridgeTest : public ::testing::Test {
 protected:
  // The agent with `settings`, the page server and one connected page.
  void Start(const Json& settings) {
    ASSERT_TRUE(sim_.Ok());
    // A blank in the folder's name: the locations handed to the desktop are URIs.
    root_ = fs::temp_directory_path() / ("qm bridge-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The name holds the process id and the test's name, so parallel runs stay apart; a folder
    // left by an earlier process with the same id is removed first.
    fs::remove_all(root_);
    fs::create_directories(root_ / "kv-printer");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the agent is created below.
    std::ofstream(root_ / "kv-printer" / "config.json") << qm::base::Dump(settings);
    ClearEnv();
    ::setenv("APPDATA", root_.c_str(), 1);
    ::setenv("PRINT_WS_URL", sim_.PrintURL().c_str(), 1);
    ::setenv("CASH_WS_URL", sim_.CashURL().c_str(), 1);
    ::setenv("API_BASE_URL", sim_.APIBase().c_str(), 1);
    ::setenv("UPDATE_API_URL", updateAPI_.c_str(), 1);

    auto a = qm::app::New(false);
    ASSERT_TRUE(a) << a.error().Text();
    app_ = std::move(*a);
    // The callbacks capture these shared pointers by value, so both records stay valid for as long
    // as the bridge keeps a callback.
    auto d = desk_;
    auto t = tray_;
    qm::ui::Desktop desktop{
        .NewTray = [t](qm::tray::Actions actions, const qm::i18n::Translator&,
                       qm::logging::Logger) -> std::unique_ptr<qm::tray::Tray> {
          // Keeps the menu's actions so that a test can call them as a click in the tray would.
          t->actions = std::move(actions);
          return std::make_unique<RecordingTray>(t);
        },
        .AutostartEnabled = [d]() -> qm::base::Result<bool> {
          // A failed read is kept apart from "off": the bridge shows the page false in both cases,
          // but logs an error for this one.
          if (d->autostartFails) return qm::base::Fail("registry unreadable");
          return d->autostart;
        },
        .AutostartEnable = [d]() -> qm::base::Result<void> {
          // Fails before touching `autostart`, so a refused change leaves the earlier state in
          // place.
          if (d->autostartFails) return qm::base::Fail("autostart folder not writable");
          d->autostart = true;
          return {};
        },
        .AutostartDisable = [d]() -> qm::base::Result<void> {
          d->autostart = false;
          return {};
        },
        .OpenURI = [d](const std::string& uri) -> qm::base::Result<void> {
          std::lock_guard<std::mutex> g(d->mu);
          d->opened.push_back(uri);
          return {};
        },
        .ShowWindow = [d] { ++d->shown; },
        .Quit = [d] { ++d->quit; },
        .Notify = [d](std::string_view title, std::string_view message) -> qm::base::Result<void> {
          std::lock_guard<std::mutex> g(d->mu);
          d->notified.push_back(std::string(title) + "|" + std::string(message));
          // The request is recorded first and then refused, so one test can check both the text of
          // the notification and what the bridge does when it cannot be shown.
          return qm::base::Fail("no notification service");
        },
    };
    // The bridge is built on a reference to the agent, so `app_` must outlive `ui_`; TearDown
    // keeps to that order.
    ui_ = std::make_unique<qm::ui::UI>(*app_, std::move(desktop), schedule_);
    // The server and the bridge call each other: page requests go from here into `ui_`, and events
    // go back through the callback given to Startup. So `ui_` has to exist before the server
    // listens.
    auto s = qm::ui::ListenPage({.Log = app_->Log},
                                [this](std::string_view op, const Json& args) { return ui_->Call(op, args); });
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    // `server_` must be set by now, because this callback uses it for each event the bridge sends
    // out.
    ui_->Startup([this](std::string_view name, const Json& payload) { server_->Broadcast(name, payload); });
    page_ = Connect();
    ASSERT_TRUE(page_);
  }

  // Opens a further page on the same server, with the secret in the query and the server's own
  // address as Origin. A failure is reported with EXPECT, since ASSERT cannot be used in a
  // function that returns a value; the caller gets null and must check it.
  std::unique_ptr<Bridge> Connect() {
    auto b = Bridge::Open(server_->Port(), "/bridge?t=" + Secret(),
                          {{"Origin", "http://127.0.0.1:" + std::to_string(server_->Port())}});
    EXPECT_TRUE(b) << b.error().Text();
    return b ? std::move(*b) : nullptr;
  }

  // Takes everything after "?t=", so "/?t=abc" gives "abc". This relies on `t` being the first and
  // last parameter of the server's URL.
  std::string Secret() const {
    std::string url = server_->URL();
    return url.substr(url.find("?t=") + 3);
  }

  // Both connections report "connected" to the page.
  bool Connected() {
    // Each name needs its own "connected" event; the first one that does not come ends the wait
    // with false.
    for (const char* name : {"printer", "cash"}) {
      auto e = page_->WaitEvent([&](const Json& f) {
        return f["event"] == "ws:status" && f["payload"]["name"] == name && f["payload"]["status"] == "connected";
      });
      if (!e) return false;
    }
    return true;
  }

  // The order matters. The bridge shuts down while the server still exists, because its events go
  // through `server_`; the server stops before `ui_` is freed, because its handler calls into it.
  // The agent is drained and freed after both, and the folder goes last, when nobody writes there
  // any more. The null checks cover a Start that ended early at a failed ASSERT.
  void TearDown() override {
    page_.reset();
    if (ui_) ui_->Shutdown();
    if (server_) server_->Stop();
    ui_.reset();
    server_.reset();
    if (app_) app_->Drain(qm::base::Context::Background());
    app_.reset();
    fs::remove_all(root_);
  }

  // Declared first and so destroyed last: the simulator is still there while the agent
  // disconnects.
  qm::e2e::OpSim sim_;
  fs::path root_;
  std::shared_ptr<DesktopLog> desk_ = std::make_shared<DesktopLog>();
  std::shared_ptr<TrayLog> tray_ = std::make_shared<TrayLog>();
  std::string updateAPI_ = "http://127.0.0.1:9";  // the release service; a closed port unless a test has one
  // Read by Start when it builds the bridge, so a test that wants another schedule sets it before
  // that.
  qm::ui::UpdateSchedule schedule_;
  std::unique_ptr<qm::app::App> app_;
  std::unique_ptr<qm::ui::UI> ui_;
  std::unique_ptr<qm::ui::PageServer> server_;
  std::unique_ptr<Bridge> page_;
};

// The test folders' paths as URI paths: only their blank needs escaping.
std::string Escaped(std::string path) {
  // The search resumes at the replaced spot, and "%20" holds no blank, so each step moves on:
  // "/tmp/qm bridge-7" becomes "/tmp/qm%20bridge-7".
  for (size_t at = path.find(' '); at != std::string::npos; at = path.find(' ', at)) path.replace(at, 1, "%20");
  return path;
}

// Unwraps a successful reply; one without "ok" counts as failed. An operation without a value
// gives null, hence the comparisons with nullptr. A refusal the page should display, such as
// "config_save_failed", also arrives here, as a result with a code and a message.
Json Result(const Json& reply) {
  EXPECT_EQ(reply.value("ok", false), true) << reply;
  return reply.value("result", Json());
}

// The counterpart for replies with "ok" false, whose error is plain text. The default of true
// makes a reply without "ok" fail here too.
std::string Error(const Json& reply) {
  EXPECT_EQ(reply.value("ok", true), false) << reply;
  return reply.value("error", "");
}

}  // namespace

// One long session in which later steps build on earlier ones: the language saved here is still in
// force when a bad record is refused, and the list of opened folders grows across two calls.
TEST_F(BridgeTest, ReadsAndChangesTheAgent) {
  qm::e2e::RegSim reg({"--protocol", "elzab"});
  ASSERT_TRUE(reg.Ok());
  Start(qm::e2e::Settings(reg.Port(), "elzab"));
  ASSERT_TRUE(Connected()) << Json(page_->Frames()).dump();

  Json info = Result(page_->Call("GetAppInfo"));
  EXPECT_EQ(info["version"], "2.2.0");
  EXPECT_EQ(info["printWsUrl"], sim_.PrintURL());
  EXPECT_EQ(info["cashWsUrl"], sim_.CashURL());
  EXPECT_EQ(info["printBackend"], app_->Printing->BackendName());
  EXPECT_EQ(info["configDir"], (root_ / "kv-printer").string());
  // The exact size makes the test fail when a field is added, so nothing new reaches the page
  // unnoticed.
  EXPECT_EQ(info.size(), 5u);

  EXPECT_EQ(Result(page_->Call("GetStatuses")), (Json{{"printer", "connected"}, {"cash", "connected"}, {"elzab", false}}));
  // Every "ws:status" also re-titled the tray.
  EXPECT_TRUE(tray_->WaitCount("SetStatus connected connected false", 1));

  Json cfg = Result(page_->Call("GetConfig"));
  EXPECT_EQ(cfg["token"], "demo-token");
  EXPECT_EQ(cfg["printers"][1]["default"], qm::e2e::Queue());

  // A valid record in another language: saved, language applied, tray re-titled, logged.
  cfg["language"] = "ru";
  // The arguments are a list, so the record is wrapped as its single element; Json::array makes
  // that explicit instead of leaving it to brace initialization.
  EXPECT_EQ(Result(page_->Call("SaveConfig", Json::array({cfg}))), nullptr);
  EXPECT_EQ(Result(page_->Call("GetLanguage")), "ru");
  EXPECT_EQ(tray_->Count("Retranslate"), 1u);
  EXPECT_TRUE(page_->WaitEvent([](const Json& f) {
    return f["event"] == "log:entry" && f["payload"]["message"] == "language changed" &&
           f["payload"]["fields"]["language"] == "ru";
  }));
  // The same language again changes nothing.
  EXPECT_EQ(Result(page_->Call("SaveConfig", Json::array({cfg}))), nullptr);
  EXPECT_EQ(tray_->Count("Retranslate"), 1u);

  // A record the store refuses.
  Json bad = cfg;
  // Changed in a copy, so `cfg` remains a record the store accepts.
  bad["language"] = "de";
  Json payload = Result(page_->Call("SaveConfig", Json::array({bad})));
  EXPECT_EQ(payload["code"], "config_save_failed");
  EXPECT_TRUE(payload["message"].get<std::string>().starts_with("failed to save configuration: ")) << payload;
  EXPECT_EQ(Result(page_->Call("GetLanguage")), "ru");

  // SetLanguage: "uk" is stored but shows English; a code the store refuses fails with its own text.
  EXPECT_EQ(Result(page_->Call("SetLanguage", {"uk"})), nullptr);
  EXPECT_EQ(Result(page_->Call("GetLanguage")), "en");
  EXPECT_EQ(Result(page_->Call("GetConfig"))["language"], "uk");
  // Unlike SaveConfig, which answers a refused record with a code, SetLanguage fails the call
  // itself, so this is read with Error.
  std::string err = Error(page_->Call("SetLanguage", {"xx"}));
  EXPECT_NE(err.find("language"), std::string::npos) << err;
  EXPECT_EQ(err.find("SetLanguage"), std::string::npos) << "the store's text, unchanged: " << err;
  EXPECT_EQ(Result(page_->Call("GetConfig"))["language"], "uk");

  // Printers and ports.
  Json printers = Result(page_->Call("ListPrinters"));
  ASSERT_TRUE(printers.is_array());
  bool queue = false;
  // The machine may have other printers, so the test looks for its own queue and does not compare
  // the whole list.
  for (const auto& p : printers) {
    queue = queue || p["name"] == qm::e2e::Queue();
    EXPECT_TRUE(p.contains("isDefault")) << p;
  }
  EXPECT_TRUE(queue) << printers;
  EXPECT_TRUE(Result(page_->Call("ListSerialPorts")).is_array());

  // The register answers.
  Json test = Result(page_->Call("TestCashRegister"));
  ASSERT_TRUE(test.contains("status")) << test;
  EXPECT_FALSE(test.contains("error"));
  EXPECT_EQ(test["status"]["online"], true);

  // Test prints: on a slot with the CUPS queue, and on a slot that does not exist.
  EXPECT_EQ(Result(page_->Call("TestPrint", {"Label Printer"})), nullptr);
  EXPECT_EQ(Result(page_->Call("TestPrint", {"No Such Slot"}))["code"], "printer_slot_unknown");

  // The server's queue.
  sim_.Post("/control/fiscal", Json{{"uuid", "left-over"}, {"task", "not a task"}});
  EXPECT_EQ(Result(page_->Call("ClearQueue")), nullptr);
  // The reply shows only that the call returned; the simulator's own event shows that the order
  // reached the server.
  EXPECT_TRUE(sim_.WaitEvent([](const Json& e) { return e.value("kind", "") == "cleared"; }));

  // Logs and diagnostics.
  Json logs = Result(page_->Call("GetLogs"));
  ASSERT_TRUE(logs.is_array());
  EXPECT_TRUE(logs.back().contains("time") && logs.back().contains("level") && logs.back().contains("message"));
  std::string report = Result(page_->Call("GetDiagnostics"));
  EXPECT_NE(report.find("Quillmark diagnostics report"), std::string::npos);
  EXPECT_EQ(report.find("demo-token"), std::string::npos) << "the token is hidden";

  Json saved = Result(page_->Call("SaveDiagnostics"));
  ASSERT_TRUE(saved.contains("path")) << saved;
  fs::path file = saved["path"].get<std::string>();
  EXPECT_EQ(file.parent_path(), root_ / "kv-printer");
  EXPECT_TRUE(std::regex_match(file.filename().string(),
                               std::regex(R"(kv-printer-diagnostics-\d{4}-\d{2}-\d{2}-\d{6}\.txt)")));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits; what is left must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Result(page_->Call("OpenLogsFolder")), nullptr);
  std::string folder = "file://" + Escaped((root_ / "kv-printer").string());
  // Two entries in order: SaveDiagnostics opened the folder of its file, then OpenLogsFolder
  // opened "logs" below it.
  EXPECT_EQ(desk_->Opened(), (std::vector<std::string>{folder, folder + "/logs"}));

  // Autostart.
  EXPECT_EQ(Result(page_->Call("GetAutostart")), false);
  EXPECT_EQ(Result(page_->Call("SetAutostart", {true})), nullptr);
  EXPECT_EQ(Result(page_->Call("GetAutostart")), true);
  desk_->autostartFails = true;
  Json failed = Result(page_->Call("SetAutostart", {true}));
  EXPECT_EQ(failed["code"], "autostart_failed");
  EXPECT_EQ(failed["message"], "failed to change the autostart setting: autostart folder not writable");
  // The double still holds `autostart` as true from the earlier call; false here comes from the
  // failed read, which the log entry below confirms.
  EXPECT_EQ(Result(page_->Call("GetAutostart")), false);
  EXPECT_TRUE(page_->WaitEvent([](const Json& f) {
    return f["event"] == "log:entry" && f["payload"]["message"] == "failed to read autostart state" &&
           f["payload"]["level"] == "ERROR";
  }));

  // The window.
  EXPECT_EQ(Result(page_->Call("BringToFront")), nullptr);
  EXPECT_EQ(desk_->shown.load(), 1);

  // A token that saves reconnects both connections.
  uint64_t at = sim_.LastSeq();
  EXPECT_EQ(Result(page_->Call("UpdateToken", {"demo-token"})), nullptr);
  int authed = 0;
  // The counter rises only on "authenticated" events, because && stops at any other kind; the
  // second one, for the second connection, ends the wait.
  EXPECT_TRUE(sim_.WaitEvent([&](const Json& e) { return e.value("kind", "") == "authenticated" && ++authed == 2; },
                             30s, at));
}

TEST_F(BridgeTest, TrayCommandsReachTheAgent) {
  qm::e2e::RegSim reg({"--protocol", "elzab"});
  ASSERT_TRUE(reg.Ok());
  Start(qm::e2e::Settings(reg.Port(), "elzab"));
  ASSERT_TRUE(Connected());
  EXPECT_EQ(tray_->Count("Start"), 1u);

  tray_->actions.Show();
  EXPECT_EQ(desk_->shown.load(), 1);
  tray_->actions.OpenLogs();
  EXPECT_EQ(desk_->Opened(), std::vector<std::string>{"file://" + Escaped((root_ / "kv-printer" / "logs").string())});
  // The register test runs on a task of its own; its outcome reaches the register and the log only.
  tray_->actions.TestCash();
  EXPECT_TRUE(page_->WaitEvent(
      [](const Json& f) { return f["event"] == "log:entry" && f["payload"]["message"] == "device reply"; }));
  uint64_t at = sim_.LastSeq();
  tray_->actions.Reconnect();
  int authed = 0;
  EXPECT_TRUE(sim_.WaitEvent([&](const Json& e) { return e.value("kind", "") == "authenticated" && ++authed == 2; },
                             30s, at));
  tray_->actions.Quit();
  EXPECT_EQ(desk_->quit.load(), 1);

  // TearDown calls Shutdown again, so it has to bear a second call.
  ui_->Shutdown();
  EXPECT_EQ(tray_->Count("Stop"), 1u);
}

TEST_F(BridgeTest, EventsReachEveryPageAndTheFeedKeepsThem) {
  qm::e2e::RegSim reg({"--protocol", "elzab"});
  ASSERT_TRUE(reg.Ok());
  Start(qm::e2e::Settings(reg.Port(), "elzab"));
  ASSERT_TRUE(Connected());
  auto second = Connect();
  ASSERT_TRUE(second);
  // "ws:status" events have already reached the first page, yet the feed is empty: it does not
  // keep them.
  EXPECT_EQ(Result(second->Call("GetFeed")), Json::array());

  sim_.Post("/control/print", Json{{"printer_label", "Label Printer"}});
  // The print job is awaited on both pages before the fiscal task is posted, which also fixes the
  // order the feed is checked for below.
  for (Bridge* b : {page_.get(), second.get()}) {
    auto done = b->WaitEvent([](const Json& f) { return f["event"] == "job:done"; }, 60s);
    ASSERT_TRUE(done) << Json(b->Frames()).dump();
    EXPECT_EQ((*done)["payload"]["label"], "Label Printer");
  }
  // The amounts agree: 2 × 19.99 = 39.98, plus 12.00 for delivery, is 51.98, the total to pay.
  const Json task = Json::parse(R"({"v":1,"kind":"fiscal_receipt","order":{"id":4711,"total_to_pay":"51.98",
    "products":[{"name":"Kubek","quantity":2,"price":"19.99","tax_rate":"23.00"}],"delivery":{"cost":"12.00"}}})");
  sim_.Post("/control/fiscal", Json{{"uuid", "feed-1"}, {"task", task}});
  auto result = page_->WaitEvent([](const Json& f) { return f["event"] == "fiscal:result"; }, 60s);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["payload"]["status"], "success") << *result;

  // A page that connects later reads what happened from the feed, oldest first.
  auto late = Connect();
  ASSERT_TRUE(late);
  Json feed = Result(late->Call("GetFeed"));
  std::vector<std::string> names;
  for (const auto& item : feed) {
    names.push_back(item["event"]);
    EXPECT_TRUE(std::regex_match(item["time"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)")))
        << item;
    EXPECT_TRUE(item.contains("payload"));
  }
  // The simulator may deliver the task again while the register prints it: a repeated "fiscal:command" is
  // fine, the order is not.
  ASSERT_GE(names.size(), 4u) << feed;
  EXPECT_EQ(names[0], "job:received");
  EXPECT_EQ(names[1], "job:done");
  EXPECT_EQ(names[2], "fiscal:command");
  // Searched for because repeated commands may push it back. `names` was filled item by item from
  // `feed`, so the same index leads to the payload.
  auto outcome = std::find(names.begin(), names.end(), "fiscal:result");
  ASSERT_NE(outcome, names.end()) << feed;
  EXPECT_EQ(feed[outcome - names.begin()]["payload"]["uuid"], "feed-1");
  for (size_t i = 2; i < names.size(); ++i) EXPECT_TRUE(names[i].starts_with("fiscal:")) << feed;
}

TEST_F(BridgeTest, AnswersEveryFrameAndASlowRegisterBlocksNothing) {
  // A register that takes connections and never answers: the test waits for its link's reply limit.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0 and the system picks a free one; getsockname then reads it back for
  // the settings.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Listening is enough: the system completes connections from the backlog although nobody calls
  // accept, so the agent connects and then waits for an answer.
  ASSERT_EQ(::listen(silent, 4), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  Start(qm::e2e::Settings(ntohs(sa.sin_port), "elzab"));

  // Send returns the request's id without waiting, which lets another call overtake this one; its
  // reply is collected by that id below.
  int64_t slow = page_->Send("TestCashRegister");
  // Answered while the register test waits.
  EXPECT_EQ(Result(page_->Call("GetLanguage")), "en");
  Json test = Result(page_->Reply(slow, 60s).value_or(Json()));
  EXPECT_FALSE(test.contains("status"));
  EXPECT_EQ(test["error"]["code"], "register_timeout") << test;

  // An empty `error` means the frame must succeed; otherwise it is a prefix, so a parser's own
  // wording may follow. The reply repeats the request's id where one could be read and has null
  // otherwise. The binary frame gets null even though its text holds 110.
  struct Case {
    std::string frame;
    bool binary;
    Json id;
    std::string error;
  } cases[] = {
      {R"({"id":101,"op":"NoSuchOp","args":[]})", false, 101, "unknown operation \"NoSuchOp\""},
      {R"({"id":102,"op":"TestPrint","args":[]})", false, 102, "TestPrint: takes 1 argument, got 0"},
      {R"({"id":103,"op":"TestPrint","args":[7]})", false, 103, "TestPrint: argument 1: want a string, got number"},
      {R"({"id":104,"op":"SetAutostart","args":["yes"]})", false, 104, "SetAutostart: argument 1: want a boolean, got string"},
      {R"({"id":105,"op":"GetConfig","args":{"a":1}})", false, 105, "GetConfig: arguments must be an array, got object"},
      {R"({"id":106,"op":"SaveConfig","args":[{"printers":"x"}]})", false, 106, "SaveConfig: argument 1: "},
      {R"({"id":107,"op":"CheckForUpdates","args":[1]})", false, 107, "CheckForUpdates: takes 0 arguments, got 1"},
      {R"({"id":108,"op":"DownloadAndInstallUpdate","args":"x"})", false, 108,
       "DownloadAndInstallUpdate: arguments must be an array, got string"},
      {R"({"id":109,"args":[]})", false, 109, "malformed frame: \"op\" must be a string"},
      {R"({"id":"s","op":"GetLanguage","args":[],"extra":1})", false, "s", ""},
      {"not json", false, nullptr, "malformed frame: "},
      {"[1,2]", false, nullptr, "malformed frame: want an object, got array"},
      {R"({"op":"GetLanguage"})", false, nullptr, "malformed frame: \"id\" must be an integer or a string"},
      {R"({"id":110,"op":"GetLanguage"})", true, nullptr, "malformed frame: binary frames are not accepted"},
  };
  // Request ids from 100 on: the page's own calls count from 1.
  for (const auto& c : cases) {
    // Several cases expect a null id, so replies cannot be matched by id; the first reply after
    // this count is taken instead.
    size_t before = page_->Frames().size();
    page_->SendRaw(c.frame, c.binary);
    auto got = page_->ReplyAfter(before);
    ASSERT_TRUE(got) << c.frame;
    EXPECT_EQ((*got)["id"], c.id) << c.frame;
    if (c.error.empty()) {
      EXPECT_EQ((*got)["ok"], true) << *got;
    } else {
      EXPECT_EQ((*got)["ok"], false) << *got;
      EXPECT_TRUE((*got)["error"].get<std::string>().starts_with(c.error)) << c.frame << " -> " << *got;
    }
  }
  // None of the malformed frames cost the page its connection.
  EXPECT_FALSE(page_->Closed());

  // The release service cannot be reached: the check says so; nothing to install before a check found one.
  Json check = Result(page_->Call("CheckForUpdates"));
  EXPECT_EQ(check["error"]["code"], "update_check_failed") << check;
  EXPECT_TRUE(check["error"]["message"].get<std::string>().starts_with("contact update server: ")) << check;
  EXPECT_FALSE(check.contains("release"));
  EXPECT_EQ(Result(page_->Call("DownloadAndInstallUpdate")),
            (Json{{"code", "update_no_pending"}, {"message", "no pending update — run a check first"}}));

  // No protocol chosen: the register test says so and has no status.
  Json cfg = Result(page_->Call("GetConfig"));
  // The store accepts an empty protocol. The answer then changes from "register_timeout" to
  // "register_not_connected", so the silent register is no longer asked.
  cfg["cash_register"]["protocol"] = "";
  EXPECT_EQ(Result(page_->Call("SaveConfig", Json::array({cfg}))), nullptr);
  Json none = Result(page_->Call("TestCashRegister"));
  EXPECT_EQ(none["error"]["code"], "register_not_connected") << none;
  EXPECT_FALSE(none.contains("status"));
  ::close(silent);
}

TEST_F(BridgeTest, TheWatcherAnnouncesANewerReleaseEvenWhenTheNotificationFails) {
  qm::relsim::Scenario rs;
  rs.Tag = "v9.9.9";
  rs.Assets = {{.Name = "quillmark_9.9.9_amd64.deb", .Content = "package"}};
  auto rel = qm::relsim::Listen(0, rs);
  ASSERT_TRUE(rel) << rel.error().Text();
  // Both this and the schedule must be set before Start, which puts the address in the environment
  // and hands the schedule to the bridge.
  updateAPI_ = (*rel)->URL();
  // The first check runs at once and the next is an hour away, so the test sees exactly one
  // announcement.
  schedule_ = {.First = 0ms, .Every = 1h};
  Start(Json::object());
  auto e = page_->WaitEvent([](const Json& f) { return f["event"] == "update:available"; });
  ASSERT_TRUE(e);
  // The tag "v9.9.9" is announced without its "v".
  EXPECT_EQ((*e)["payload"]["version"], "9.9.9");
  EXPECT_EQ((*e)["payload"]["assetName"], "quillmark_9.9.9_amd64.deb");
  EXPECT_FALSE((*e)["payload"].contains("assetUrl"));
  // Shutdown waits for the watcher, so its announcement is complete.
  ui_->Shutdown();
  {
    // `notified` has no accessor like Opened, so the lock is taken here, in a block that releases
    // it before the checks below.
    std::lock_guard<std::mutex> g(desk_->mu);
    EXPECT_EQ(desk_->notified, std::vector<std::string>{"Quillmark update available|Version 9.9.9 is ready to install"});
  }
  // No step of this test asked for the window, so the one showing comes from the announcement.
  EXPECT_EQ(desk_->shown.load(), 1);
  bool logged = false;
  if (auto entries = app_->Logs->Entries()) {
    // If the log cannot be read, `logged` stays false and the test fails.
    for (const auto& entry : *entries) logged = logged || entry.Message == "failed to show notification";
  }
  EXPECT_TRUE(logged);
}
