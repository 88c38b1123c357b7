// The Windows agent (quillmark.exe from the Windows build) under Wine against the native qm-opsim and
// qm-regsim: labels reach a stand-in SumatraPDF.exe with the mapped printer, the A6 no-scale settings and
// the served document's exact bytes; receipts reach the register over TCP and over a COM port linked to a
// pseudo-terminal; finished tasks are deleted. The settings folder is named with Polish letters.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/context.h"
#include "e2e/harness.h"
#include "httpc/httpc.h"
#include "ui/files.h"

using namespace qm::e2e;
using qm::base::Json;
namespace fs = std::filesystem;

namespace {

const fs::path kWinBuild = QM_WINDOWS_BUILD;

// Wine shows the Unix root as drive Z:.
std::string WinPath(const fs::path& p) {
  std::string s = p.string();
  for (auto& c : s) c = c == '/' ? '\\' : c;
  return "Z:" + s;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

auto Received(const std::string& channel, const std::string& type) {
  return [channel, type](const Json& e) {
    return e.value("kind", "") == "received" && e.value("channel", "") == channel && e.value("type", "") == type;
  };
}
auto Deleted(const std::string& uuid) {
  return [uuid](const Json& e) { return e.value("kind", "") == "deleted" && e.value("uuid", "") == uuid; };
}

const Json kReceiptTask = Json::parse(R"({"v":1,"kind":"fiscal_receipt","order":{"id":4711,"total_to_pay":"51.98",
  "products":[{"name":"Kubek ceramiczny 0,33 l","quantity":2,"price":"19.99","tax_rate":"23.00"}],
  "delivery":{"cost":"12.00"}}})");

// quillmark.exe with the stand-in SumatraPDF.exe beside it (the first place it is looked for), a settings
// folder of its own under an APPDATA with Polish letters, and a folder where the stand-in records calls.
class WinAgent {
 public:
  WinAgent(const OpSim& server, const Json& settings, const std::string& browser = "") {
    static int n = 0;
    root_ = fs::temp_directory_path() / ("qm-win-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(root_);
    fs::create_directories(root_ / "agent");
    fs::create_directories(Record());
    fs::copy_file(kWinBuild / "quillmark.exe", root_ / "agent" / "quillmark.exe");
    fs::copy_file(kWinBuild / "tests" / "printing" / "standin" / "SumatraPDF.exe", root_ / "agent" / "SumatraPDF.exe");
    if (!browser.empty()) {
      // Edge, where the user's App Paths key says it is: the recording stand-in in a folder with Polish letters.
      fs::create_directories(root_ / "Program Files ąę" / "Edge");
      fs::copy_file(kWinBuild / "tests" / "ui" / "standin" / "msedge.exe", root_ / "Program Files ąę" / "Edge" / browser);
      SetEdge(WinPath(root_ / "Program Files ąę" / "Edge" / browser));
      edge_ = true;
    }
    fs::create_directories(SettingsDir());
    std::ofstream(SettingsDir() / "config.json") << qm::base::Dump(settings);
    // Wine gives its programs the APPDATA of the prefix's "Volatile Environment", whatever the caller's is.
    SetAppData(WinPath(AppData()));
    proc_ = std::make_unique<qm::testsupport::Process>(
        // Wine itself, not a wrapper script, so that ending the process ends the agent.
        QM_WINE, std::vector<std::string>{(root_ / "agent" / "quillmark.exe").string(), "--hidden"},
        std::map<std::string, std::string>{{"WINEPREFIX", (kWinBuild / "wineprefix").string()},
                                           {"WINEDEBUG", "-all"},
                                           {"APPDATA", WinPath(AppData())},
                                           {"PRINT_WS_URL", server.PrintURL()},
                                           {"CASH_WS_URL", server.CashURL()},
                                           {"API_BASE_URL", server.APIBase()},
                                           {"QM_STANDIN_RECORD", WinPath(Record())}});
  }
  ~WinAgent() {
    proc_.reset();  // killed with its Wine process
    if (edge_) SetEdge("");
    const char* user = std::getenv("USER");
    SetAppData(std::string("C:\\users\\") + (user != nullptr ? user : "root") + "\\AppData\\Roaming");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  qm::testsupport::Process& Proc() { return *proc_; }

  static void SetAppData(const std::string& path) {
    // Wine rebuilds the volatile environment whenever its server starts: the value below holds only while
    // one server lives through the agent's start, so keep the prefix's server running for the whole test.
    static const bool persistent = [] {
      qm::testsupport::Process server(QM_WINESERVER, {"-p"}, {{"WINEPREFIX", (kWinBuild / "wineprefix").string()}});
      auto rc = server.Wait(std::chrono::seconds(60));
      return rc == 0 || rc == 2;  // 2: the prefix's server already runs
    }();
    ASSERT_TRUE(persistent) << "the Wine server did not start";
    qm::testsupport::Process reg(QM_WINE, {"reg", "add", "HKCU\\Volatile Environment", "/v", "APPDATA", "/d", path, "/f"},
                                 {{"WINEPREFIX", (kWinBuild / "wineprefix").string()},
                                  {"WINEDEBUG", "-all"},
                                  {"LC_ALL", "C.UTF-8"}});
    EXPECT_EQ(reg.Wait(std::chrono::seconds(60)), 0) << reg.Output();
  }
  // Another launch of the agent on the same settings folder.
  std::unique_ptr<qm::testsupport::Process> Launch() const {
    return std::make_unique<qm::testsupport::Process>(
        QM_WINE, std::vector<std::string>{(root_ / "agent" / "quillmark.exe").string()},
        std::map<std::string, std::string>{{"WINEPREFIX", (kWinBuild / "wineprefix").string()}, {"WINEDEBUG", "-all"}});
  }

  static void SetEdge(const std::string& path) {
    std::vector<std::string> args = {"reg", "delete", kEdgeKey, "/f"};
    if (!path.empty()) args = {"reg", "add", kEdgeKey, "/ve", "/d", path, "/f"};
    qm::testsupport::Process reg(QM_WINE, args,
                                 {{"WINEPREFIX", (kWinBuild / "wineprefix").string()},
                                  {"WINEDEBUG", "-all"},
                                  {"LC_ALL", "C.UTF-8"}});
    auto rc = reg.Wait(std::chrono::seconds(60));
    if (!path.empty()) {
      EXPECT_EQ(rc, 0) << reg.Output();
    }
  }
  fs::path AppData() const { return root_ / "Użytkownik Zażółć" / "Roaming"; }
  fs::path SettingsDir() const { return AppData() / "kv-printer"; }
  fs::path Record() const { return root_ / "record"; }

 private:
  static constexpr const char* kEdgeKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
  fs::path root_;
  bool edge_ = false;
  std::unique_ptr<qm::testsupport::Process> proc_;
};

Json WinSettings(const Json& cashRegister) {
  return Json{{"token", "demo-token"},
              {"cash_register", cashRegister},
              {"printers", Json::array({{{"label", "Factura Printer"}, {"default", Queue()}},
                                        {{"label", "Label Printer"}, {"default", Queue()}}})},
              {"language", "en"}};
}

bool WaitConnected(OpSim& sim) {
  int seen = 0;
  return sim.WaitEvent([&](const Json& e) { return e.value("kind", "") == "authenticated" && ++seen == 2; }, 90s)
      .has_value();
}

std::string Fetch(const std::string& url) {
  auto resp = qm::httpc::NewClient()->Do(qm::base::Context::Background(),
                                         qm::httpc::Request{.URL = url, .Timeout = std::chrono::seconds(30)});
  EXPECT_TRUE(resp) << url;
  return resp ? resp->Body : "";
}

TEST(WindowsAgentE2E, PrintsLabelsAndReceiptsOverTCP) {
  OpSim sim;
  ASSERT_TRUE(sim.Ok());
  RegSim reg({"--protocol", "elzab"});
  ASSERT_TRUE(reg.Ok());
  WinAgent agent(sim, WinSettings({{"type", "tcp"}, {"protocol", "elzab"},
                                   {"tcp", {{"host", "127.0.0.1"}, {"port", reg.Port()}}}}));
  ASSERT_TRUE(WaitConnected(sim)) << agent.Proc().Output();

  uint64_t at = sim.LastSeq();
  sim.Post("/control/print", Json{{"printer_label", "Label Printer"}});
  auto sent = sim.WaitEvent([](const Json& e) { return e.value("kind", "") == "sent"; }, 20s, at);
  ASSERT_TRUE(sent);
  std::string url = Json::parse((*sent)["frame"].get<std::string>())["data"]["pdf_url"];
  auto result = sim.WaitEvent(Received("print", "print_result"), 90s, at);
  ASSERT_TRUE(result) << agent.Proc().Output();
  EXPECT_EQ((*result)["data"]["status"], "success") << *result;

  std::string args = ReadAll(agent.Record() / "call-1.args");
  std::istringstream lines(args);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  ASSERT_EQ(got.size(), 6u) << args;
  EXPECT_EQ(got[0], "-print-to");
  EXPECT_EQ(got[1], Queue());
  EXPECT_EQ(got[2], "-print-settings");
  EXPECT_EQ(got[3], "noscale,paper=A6");
  EXPECT_EQ(got[4], "-silent");
  EXPECT_NE(got[5].find("kvprinter_"), std::string::npos) << got[5];
  EXPECT_TRUE(got[5].ends_with(".pdf")) << got[5];
  EXPECT_EQ(ReadAll(agent.Record() / "call-1.pdf"), Fetch(url));

  at = sim.LastSeq();
  sim.Post("/control/fiscal", Json{{"uuid", "win-tcp-1"}, {"task", kReceiptTask}});
  ASSERT_TRUE(sim.WaitEvent(Deleted("win-tcp-1"), 90s, at)) << agent.Proc().Output() << reg.Proc().Output();
  EXPECT_EQ(reg.Count(" closed"), 1) << reg.Proc().Output();
  EXPECT_GE(reg.Count("sale \"Kubek ceramiczny 0 33 l\""), 1) << reg.Proc().Output();

  // The agent made its settings and log in the folder with Polish letters.
  EXPECT_TRUE(fs::exists(agent.SettingsDir() / "logs" / "app.log"));
}

// A COM port under Wine is a link in the prefix's dosdevices folder; here it leads to qm-regsim's
// pseudo-terminal.
class ComPort {
 public:
  explicit ComPort(const std::string& target) {
    link_ = kWinBuild / "wineprefix" / "dosdevices" / "com5";
    std::error_code ec;
    fs::remove(link_, ec);
    fs::create_directories(link_.parent_path());
    fs::create_symlink(target, link_);
  }
  ~ComPort() {
    std::error_code ec;
    fs::remove(link_, ec);
  }

 private:
  fs::path link_;
};

TEST(WindowsAgentE2E, ReceiptsOverACOMPort) {
  OpSim sim;
  ASSERT_TRUE(sim.Ok());
  fs::path journal = fs::temp_directory_path() / ("qm-win-journal-" + std::to_string(::getpid()));
  fs::remove(journal);
  qm::testsupport::Process reg(qm::testsupport::BuildDir() + "/qm-regsim",
                               {"--protocol", "elzab", "--pty", "--journal", journal.string()});
  auto line = reg.WaitLineContaining("listening pty ", 20s);
  ASSERT_TRUE(line) << reg.Output();
  ComPort com(line->substr(line->find("listening pty ") + 14));
  WinAgent agent(sim, WinSettings({{"type", "com"}, {"protocol", "elzab"},
                                   {"com", {{"port", "COM5"}, {"baudRate", 9600}, {"dataBits", 8},
                                            {"parity", "none"}, {"stopBits", 1}}}}));
  ASSERT_TRUE(WaitConnected(sim)) << agent.Proc().Output();

  uint64_t at = sim.LastSeq();
  sim.Post("/control/fiscal", Json{{"uuid", "win-com-1"}, {"task", kReceiptTask}});
  ASSERT_TRUE(sim.WaitEvent(Deleted("win-com-1"), 90s, at)) << agent.Proc().Output() << reg.Output();
  std::string j = ReadAll(journal);
  EXPECT_NE(j.find(" closed"), std::string::npos) << j;
  EXPECT_NE(j.find("sale \"Kubek ceramiczny 0 33 l\""), std::string::npos) << j;
  fs::remove(journal);
}

// A second launch on the same folder exits 0 and the first opens its page in Edge's app mode: a ticket
// address on 127.0.0.1 that opens the page once, and a profile folder in the settings folder.
TEST(WindowsAgentE2E, ASecondLaunchOpensTheWindowInEdge) {
  OpSim sim;
  ASSERT_TRUE(sim.Ok());
  WinAgent agent(sim, WinSettings({{"type", "tcp"}, {"protocol", "elzab"}, {"tcp", {{"host", "127.0.0.1"}, {"port", 9}}}}),
                 "msedge.exe");
  auto page = agent.Proc().WaitLine([](const std::string& l) { return l.starts_with("http://127.0.0.1:"); }, 90s);
  ASSERT_TRUE(page) << agent.Proc().Output();
  std::string port = page->substr(17, page->find('/', 17) - 17);

  auto second = agent.Launch();
  EXPECT_EQ(second->Wait(90s), 0) << second->Output();
  EXPECT_NE(second->Output().find("Quillmark is already running"), std::string::npos) << second->Output();

  fs::path log = agent.SettingsDir() / "logs" / "app.log";
  fs::path call = agent.Record() / "call-1.args";
  std::vector<std::string> args;
  ASSERT_TRUE(qm::uitest::WaitForFiles(agent.Record(), [&] {
    std::istringstream in(ReadAll(call));
    args.clear();
    for (std::string l; std::getline(in, l);) args.push_back(l);
    return !args.empty() && args.back() == "--no-default-browser-check";
  }, 60s)) << ReadAll(log);
  EXPECT_NE(ReadAll(log).find("second launch asked for the window"), std::string::npos) << ReadAll(log);
  ASSERT_EQ(args.size(), 4u);
  std::string prefix = "--app=http://127.0.0.1:" + port + "/?ticket=";
  ASSERT_TRUE(args[0].starts_with(prefix)) << args[0];
  EXPECT_EQ(args[1], "--user-data-dir=" + WinPath(agent.SettingsDir() / "browser-profile"));
  // Neither the ticket nor the secret reaches the log.
  std::string ticket = args[0].substr(prefix.size());
  EXPECT_EQ(ReadAll(log).find(ticket), std::string::npos);
  EXPECT_EQ(ReadAll(log).find(page->substr(page->find("?t=") + 3)), std::string::npos);

  // The ticket opens the page once.
  auto get = [&] {
    return qm::httpc::NewClient()->Do(qm::base::Context::Background(),
                                      qm::httpc::Request{.URL = args[0].substr(6), .Timeout = 30s, .MaxRedirects = 0});
  };
  auto first = get();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->StatusCode, 302);
  auto again = get();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->StatusCode, 403);
}

}  // namespace
