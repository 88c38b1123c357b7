// The built agent updating itself from the release simulator: through the bridge the page checks, downloads
// (verified, with rising progress), installs and sees the agent quit; the install runs recording stand-ins
// for pkexec and apt-get placed first on PATH, and the detached helper starts the agent again afterwards.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "relsim/relsim.h"
#include "support/process.h"
#include "ui/files.h"
#include "ui/page_client.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::base::Json;
using qm::testsupport::Process;

namespace {

void WriteScript(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
}

// Waits for a process that is not our child to end, without polling: a pidfd becomes readable at its exit.
bool WaitGone(int pid, std::chrono::milliseconds within) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  bool gone = ::poll(&p, 1, static_cast<int>(within.count())) > 0;
  ::close(fd);
  return gone;
}

TEST(UpdateE2E, CheckDownloadVerifyInstallQuitAndStartAgain) {
  fs::path root = fs::temp_directory_path() / ("qm-update-e2e-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "bin");
  fs::create_directories(root / "tmp");
  fs::path record = root / "record.txt";
  // The stand-ins note what they were given; apt-get also notes its parent, the install helper, whose
  // process becomes the agent it starts afterwards.
  WriteScript(root / "bin" / "pkexec", "echo \"pkexec $*\" >>\"$QM_RECORD\"\nexec \"$@\"\n");
  WriteScript(root / "bin" / "apt-get", "echo \"apt-get $* ppid=$PPID\" >>\"$QM_RECORD\"\n");

  std::string package(300'000, '\0');
  for (size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i % 251);
  qm::relsim::Scenario s;
  s.Tag = "v9.9.9";
  s.Assets = {{.Name = "quillmark_9.9.9_amd64.deb", .Content = package}};
  // Slow enough that a second request arrives while the first download runs.
  s.ChunkSize = 10'000;
  s.ChunkDelayMs = 100;
  auto sim = qm::relsim::Listen(0, s);
  ASSERT_TRUE(sim) << sim.error().Text();

  auto agent = std::make_unique<Process>(
      qm::testsupport::BuildDir() + "/quillmark", std::vector<std::string>{"--serve"},
      std::map<std::string, std::string>{{"APPDATA", root.string()},
                                         {"XDG_CONFIG_HOME", ""},
                                         {"DISPLAY", ""},
                                         {"WAYLAND_DISPLAY", ""},
                                         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-bus").string()},
                                         {"TMPDIR", (root / "tmp").string()},
                                         {"PATH", (root / "bin").string() + ":" + std::getenv("PATH")},
                                         {"QM_RECORD", record.string()},
                                         {"UPDATE_API_URL", (*sim)->URL()},
                                         {"UPDATE_REPO", s.Repo},
                                         {"PRINT_WS_URL", "ws://127.0.0.1:9"},
                                         {"CASH_WS_URL", "ws://127.0.0.1:9"},
                                         {"API_BASE_URL", "http://127.0.0.1:9"},
                                         {"http_proxy", ""},
                                         {"https_proxy", ""},
                                         {"all_proxy", ""}});
  auto line = agent->WaitLine([](const std::string& l) { return l.starts_with("http://127.0.0.1:"); }, 30s);
  ASSERT_TRUE(line) << agent->Output();
  std::string url = *line;
  uint16_t port = static_cast<uint16_t>(std::stoi(url.substr(17, url.find('/', 17) - 17)));
  std::string secret = url.substr(url.find("?t=") + 3);
  auto page = qm::uitest::Bridge::Open(port, "/bridge?t=" + secret,
                                        {{"Origin", "http://127.0.0.1:" + std::to_string(port)}});
  ASSERT_TRUE(page) << page.error().Text();
  auto& b = **page;

  Json check = b.Call("CheckForUpdates");
  ASSERT_TRUE(check.value("ok", false)) << check.dump();
  ASSERT_TRUE(check["result"].contains("release")) << check.dump();
  EXPECT_EQ(check["result"]["release"]["version"], "9.9.9");
  EXPECT_EQ(check["result"]["release"]["assetName"], "quillmark_9.9.9_amd64.deb");
  EXPECT_EQ(check["result"]["release"]["assetSize"], 300'000);

  int64_t first = b.Send("DownloadAndInstallUpdate");
  ASSERT_TRUE(b.WaitEvent([](const Json& f) { return f.value("event", "") == "update:progress"; }, 30s));
  Json second = b.Call("DownloadAndInstallUpdate");
  EXPECT_EQ(second["result"], (Json{{"code", "update_download_failed"}, {"message", "an update is already in progress"}}))
      << second.dump();
  auto done = b.Reply(Json(first), 60s);
  ASSERT_TRUE(done) << agent->Output();
  EXPECT_EQ(*done, (Json{{"id", first}, {"ok", true}, {"result", nullptr}}));

  // Progress strictly rising to 100, then "update:installing".
  std::vector<int> percents;
  bool installing = false;
  for (const Json& f : b.Frames()) {
    if (f.value("event", "") == "update:progress") {
      EXPECT_FALSE(installing) << "progress after update:installing";
      percents.push_back(f["payload"]["percent"].get<int>());
    }
    if (f.value("event", "") == "update:installing") {
      EXPECT_TRUE(f["payload"].is_null());
      installing = true;
    }
  }
  if (!installing) {
    EXPECT_TRUE(b.WaitEvent([](const Json& f) { return f.value("event", "") == "update:installing"; }, 5s));
  }
  ASSERT_FALSE(percents.empty());
  EXPECT_GE(percents.front(), 1);
  EXPECT_EQ(percents.back(), 100);
  for (size_t i = 1; i < percents.size(); ++i) EXPECT_GT(percents[i], percents[i - 1]);

  // The agent quits by itself once the installer is on its way.
  auto status = agent->Wait(30s);
  ASSERT_TRUE(status) << "the agent did not quit";
  EXPECT_EQ(*status, 0) << agent->Output();

  // The verified package went to apt-get (pkexec first unless root); its folder is removed after the install.
  ASSERT_TRUE(qm::uitest::WaitForFiles(root, [&] { return qm::uitest::Read(record).find("apt-get") != std::string::npos; }, 30s))
      << qm::uitest::Read(record);
  std::string rec = qm::uitest::Read(record);
  size_t at = rec.find("apt-get install -y -- ");
  ASSERT_NE(at, std::string::npos) << rec;
  std::string rest = rec.substr(at + 22);
  std::string deb = rest.substr(0, rest.find(" ppid="));
  EXPECT_TRUE(fs::path(deb).parent_path().filename().string().starts_with("kv-printer-update")) << deb;
  EXPECT_EQ(fs::path(deb).filename(), "quillmark_9.9.9_amd64.deb");
  EXPECT_EQ(fs::path(deb).parent_path().parent_path(), root / "tmp");
  EXPECT_EQ(rec.find("pkexec") != std::string::npos, ::geteuid() != 0) << rec;
  int helper = std::stoi(rest.substr(rest.find(" ppid=") + 6));

  // The helper becomes the agent again, on the same settings folder: it files a new page address.
  fs::path urlFile = root / "kv-printer" / "page-url.txt";
  bool restarted = qm::uitest::WaitForFiles(root, [&] {
    std::string now = qm::uitest::Read(urlFile);
    return !now.empty() && now != url + "\n";
  }, 30s);
  std::string cmdline = qm::uitest::Read("/proc/" + std::to_string(helper) + "/cmdline");
  if (helper > 1) ::kill(helper, SIGTERM);
  EXPECT_TRUE(WaitGone(helper, 30s));
  EXPECT_TRUE(restarted) << qm::uitest::Read(root / "kv-printer" / "logs" / "update-install.log");
  EXPECT_TRUE(cmdline.ends_with(std::string("quillmark\0--hidden\0", 19))) << cmdline;
  EXPECT_FALSE(fs::exists(fs::path(deb).parent_path()));
  std::string log = qm::uitest::Read(root / "kv-printer" / "logs" / "update-install.log");
  EXPECT_NE(log.find("update installed"), std::string::npos) << log;
  fs::remove_all(root);
}

}  // namespace
