// The autostart entry: written for an executable whose path holds blanks, quotes, "$", a back-tick and a
// backslash, then started the way a desktop session starts it (GLib's desktop entry launcher),
// which must run that very executable with "--hidden".
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "autostart/autostart.h"
#include "support/process.h"

namespace qm::autostart {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Points XDG_CONFIG_HOME of the test process into a folder of its own, so Enable, Disable and
// Enabled, called directly, work there and not on the user's real autostart entry.
class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qm-autostart-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Only named here, not created: Enable has to make the missing folders itself, and the blank
    // in the name is part of the test.
    config_ = root_ / "config home";
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path Entry() const { return config_ / "autostart" / "quillmark.desktop"; }

  fs::path root_, config_;
};

// Reads what the probe writes to the FIFO, until it closes its end; gives up after 10 s of silence. (Opened
// without blocking, a FIFO reports its end only once a writer has come and gone.)
std::string ReadFifo(const fs::path& fifo) {
  // A blocking open would wait for a writer, so a probe that never started would hang the test
  // before the poll below could time out.
  int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "<open failed>";
  std::string out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Once the writer has closed its end, poll wakes with a hang-up and read returns 0, which ends
    // the loop with the output complete.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST_F(Autostart, EntryStartsTheExecutableWithHidden) {
  const fs::path dir = root_ / "it's a \"quoted\" $HOME `x` \\ dir";
  fs::create_directories(dir);
  const fs::path exe = dir / "quill mark";
  // The probe is copied and run from the awkward path because the entry must name the executable
  // that enabled it; Enable called from here would run inside the test binary instead.
  fs::copy_file(fs::path(testsupport::BuildDir()) / "tests" / "autostart" / "qm_autostart_probe", exe);
  fs::permissions(exe, fs::perms::owner_all);

  for (int round = 0; round < 2; round++) {  // twice: the second replaces the first
    testsupport::Process p(exe.string(), {"enable"}, {{"XDG_CONFIG_HOME", config_.string()}});
    ASSERT_EQ(p.Wait(10s), 0) << p.Output();
  }
  ASSERT_TRUE(fs::exists(Entry()));
  // The first item found is the entry and the next check counts exactly one item, so together they
  // rule out any leftover.
  EXPECT_EQ(fs::directory_iterator(config_ / "autostart")->path(), Entry()) << "no temporary file left behind";
  EXPECT_EQ(std::distance(fs::directory_iterator(config_ / "autostart"), fs::directory_iterator()), 1);
  auto enabled = Enabled();
  ASSERT_TRUE(enabled);
  EXPECT_TRUE(*enabled);

  const fs::path fifo = root_ / "probe.fifo";
  // The launch below does not wait for the program it starts. The FIFO, made beforehand and named
  // in the environment the probe inherits, brings back its output and shows when it has finished.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::setenv("QM_PROBE_OUT", fifo.c_str(), 1);
  GDesktopAppInfo* app = g_desktop_app_info_new_from_filename(Entry().c_str());
  ASSERT_NE(app, nullptr) << ReadAll(Entry());
  GError* err = nullptr;
  ASSERT_TRUE(g_app_info_launch(G_APP_INFO(app), nullptr, nullptr, &err)) << (err ? err->message : "");
  g_object_unref(app);
  // The probe reports its own path and then its argument, so a path split at a blank or an
  // expanded $HOME would show up here.
  EXPECT_EQ(ReadFifo(fifo), exe.string() + "\n--hidden") << ReadAll(Entry());
}

// The entry counts as enabled only with the X-Quillmark=true mark and without Hidden=true, which
// in a desktop entry means it is to be treated as deleted.
TEST_F(Autostart, EnabledOnlyForOurVisibleEntry) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    bool want;
  } cases[] = {
      {"missing", std::nullopt, false},
      {"ours", "[Desktop Entry]\nType=Application\nExec=\"/opt/q\" --hidden\nX-Quillmark=true\n", true},
      {"ours, hidden", "[Desktop Entry]\nType=Application\nExec=\"/opt/q\" --hidden\nX-Quillmark=true\nHidden=true\n",
       false},
      {"someone else's", "[Desktop Entry]\nType=Application\nExec=/usr/bin/other\n", false},
      {"not a desktop entry", "garbage without groups\n", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    fs::remove_all(config_);
    if (c.content) {
      fs::create_directories(Entry().parent_path());
      // The temporary stream is closed at the end of this statement, so the content is on disk
      // before Enabled reads it.
      std::ofstream(Entry()) << *c.content;
    }
    auto r = Enabled();
    // Even an empty or malformed file must give a plain false, not an error.
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

// Disable is called before any entry or folder exists and again after removal; both must succeed,
// so callers need not check first.
TEST_F(Autostart, DisableRemovesAndAcceptsMissing) {
  auto d = Disable();
  ASSERT_TRUE(d) << d.error().Text();
  ASSERT_TRUE(Enable());
  ASSERT_TRUE(*Enabled());
  ASSERT_TRUE(Disable());
  EXPECT_FALSE(fs::exists(Entry()));
  EXPECT_FALSE(*Enabled());
  EXPECT_TRUE(Disable());
}

TEST_F(Autostart, DefaultFolderUnderHome) {
  ::unsetenv("XDG_CONFIG_HOME");
  const std::string home = getenv("HOME") ? getenv("HOME") : "";
  ::setenv("HOME", root_.c_str(), 1);
  // HOME is changed only around this call and put back before the assertions, since a failing
  // ASSERT leaves the test at once.
  auto r = Enable();
  ::setenv("HOME", home.c_str(), 1);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(fs::exists(root_ / ".config" / "autostart" / "quillmark.desktop"));
}

}  // namespace
}  // namespace qm::autostart
