// OpenURI hands a file location to the desktop's default handler: here a test handler registered through
// the XDG data and configuration folders, which writes what it was given to a FIFO.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "desktop/desktop.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;

// Collects what the handler writes until it closes its end, where read returns 0. Each wait lasts
// at most 10 seconds; on a timeout the text gathered so far is returned, so a handler that never
// starts gives an empty string.
std::string ReadFifo(const fs::path& fifo) {
  // Without O_NONBLOCK this open would block until a writer came, and with no writer the poll
  // limit would never apply.
  int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "<open failed>";
  std::string out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

class OpenURITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it can't be a string literal.
    char tmpl[] = "/tmp/qm-open-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "data" / "applications");
    fs::create_directories(root_ / "config");
    const fs::path opener = root_ / "opener.sh";
    // printf '%s' adds no newline, so the test can compare the path exactly. The shell blocks on
    // opening the FIFO until ReadFifo opens the other end, so a handler that starts first loses
    // nothing.
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s' \"$1\" > \"$QM_PROBE_OUT\"\n";
    fs::permissions(opener, fs::perms::owner_all);
    // %f passes the handler a decoded local path instead of the URI.
    std::ofstream(root_ / "data" / "applications" / "qm-test-opener.desktop")
        << "[Desktop Entry]\nType=Application\nName=Opener\nExec=" << opener.string()
        << " %f\nMimeType=inode/directory;\n";
    std::ofstream(root_ / "config" / "mimeapps.list")
        << "[Default Applications]\ninode/directory=qm-test-opener.desktop\n";
    // Only the test's own folders: the machine's handlers stay out of it.
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root_ / "config").c_str(), 1);
    fifo_ = root_ / "out.fifo";
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    ::setenv("QM_PROBE_OUT", fifo_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_, fifo_;
};

// A space becomes %20 and # becomes %23; a bare # would begin a fragment and cut the path short
// after "logs".
TEST_F(OpenURITest, FolderGoesToTheDefaultHandler) {
  const fs::path logs = root_ / "kv printer" / "logs #1";
  fs::create_directories(logs);
  auto uri = FileURI(logs.string());
  ASSERT_TRUE(uri) << uri.error().Text();
  EXPECT_EQ(*uri, "file://" + root_.string() + "/kv%20printer/logs%20%231");
  auto r = OpenURI(*uri);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(ReadFifo(fifo_), logs.string());
}

TEST_F(OpenURITest, Refusals) {
  std::ofstream(root_ / "report.qmunknown") << "no handler for this type";
  auto plain = FileURI((root_ / "report.qmunknown").string());
  ASSERT_TRUE(plain);
  struct Case {
    std::string uri, errorStart;
  } cases[] = {
      {"https://example.invalid/", "open \"https://example.invalid/\": not a file location"},
      {"/tmp", "open \"/tmp\": not a file location"},
      {*plain, "open \"" + *plain + "\": "},  // a type without a handler
  };
  for (const auto& c : cases) {
    auto r = OpenURI(c.uri);
    ASSERT_FALSE(r) << c.uri;
    // Only the start is compared, which leaves the wording of the missing-handler error open.
    EXPECT_TRUE(r.error().Text().starts_with(c.errorStart)) << r.error().Text();
  }
  auto rel = FileURI("relative/path");
  EXPECT_FALSE(rel);
}

}  // namespace
}  // namespace qm::desktop
