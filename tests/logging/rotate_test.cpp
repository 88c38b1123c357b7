// The rotating log file, on every platform: the folder's name has Polish letters, as a user's profile
// folder often does on Windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "base/paths.h"
#include "logging/rotate.h"

namespace fs = std::filesystem;
using namespace qm::logging;

namespace {

class RotateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           qm::base::FsPath(fmt::format("qm-rotate-Zażółć-{}-{}", std::random_device()(),
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
};

}  // namespace

TEST_F(RotateTest, RotationKeepsWholeLinesAndTheNewestBackups) {
  fs::path logs = dir_ / "logs";
  fs::create_directories(logs);
  // An expired backup and files that are not backups: a name of another shape, and names of the backup
  // shape whose dates do not exist or whose times the clock cannot hold (left by someone else; reading
  // them must not overflow, and none is taken for an old backup).
  std::ofstream(logs / "app-2001-01-01T00-00-00.000.log") << "old\n";
  const std::vector<std::string> foreign = {"app-notes.log", "app-2424-05-02T08-30-00.125.log",
                                            "app-1600-01-01T00-00-00.000.log", "app-2024-13-45T00-00-00.000.log",
                                            "app-2024-02-30T25-00-00.000.log"};
  for (const auto& n : foreign) std::ofstream(logs / n) << "mine\n";

  RotateOptions opts{.MaxSize = 200, .MaxBackups = 3, .MaxAge = std::chrono::hours(24 * 30)};
  RotatingWriter w(qm::base::PathText(logs / "app.log"), opts);
  std::vector<std::string> written;
  for (int i = 0; i < 60; ++i) {
    std::string line = fmt::format("line {:04} {}\n", i, std::string(static_cast<size_t>(i % 7) * 3, 'x'));
    ASSERT_TRUE(w.Write(line));
    written.push_back(line);
  }
  EXPECT_FALSE(fs::exists(logs / "app-2001-01-01T00-00-00.000.log"));
  for (const auto& n : foreign) EXPECT_TRUE(fs::exists(logs / n)) << n;

  std::vector<fs::path> backups;
  for (const auto& e : fs::directory_iterator(logs)) {
    auto n = qm::base::PathText(e.path().filename());
    if (n != "app.log" && std::find(foreign.begin(), foreign.end(), n) == foreign.end()) backups.push_back(e.path());
  }
  ASSERT_EQ(backups.size(), 3u);
  std::sort(backups.begin(), backups.end());  // the UTC stamp orders them
  std::string all;
  for (const auto& b : backups) {
    EXPECT_TRUE(std::regex_match(qm::base::PathText(b.filename()),
                                 std::regex(R"(app-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)")))
        << b;
    EXPECT_LE(fs::file_size(b), 200u) << b;
    all += Read(b);
  }
  EXPECT_LE(fs::file_size(logs / "app.log"), 200u);
  all += Read(logs / "app.log");
  // What is kept is an unbroken run of the last lines written.
  std::string tail;
  for (auto it = written.rbegin(); it != written.rend() && tail.size() < all.size(); ++it) tail = *it + tail;
  EXPECT_EQ(all, tail);
  EXPECT_GT(all.size(), 600u);  // three full backups plus the current file
}

TEST_F(RotateTest, RotationEdges) {
  fs::path logs = dir_ / "logs";
  fs::create_directories(logs);
  std::ofstream(logs / "app.log", std::ios::binary) << std::string(90, 'a') << "\n";
  {  // one writer on the file at a time, as in the agent
    RotatingWriter w(qm::base::PathText(logs / "app.log"), RotateOptions{.MaxSize = 100, .MaxBackups = 5});
    // The existing file has room for this one: appended.
    ASSERT_TRUE(w.Write("b\n"));
    EXPECT_EQ(fs::file_size(logs / "app.log"), 93u);
    // Longer than a whole file: refused, nothing written.
    auto big = w.Write(std::string(101, 'c'));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().Text(), "write length 101 exceeds maximum file size 100");
    EXPECT_EQ(fs::file_size(logs / "app.log"), 93u);
    // Exactly filling the file is allowed; one byte more rotates.
    ASSERT_TRUE(w.Write(std::string(6, 'd') + "\n"));
    EXPECT_EQ(fs::file_size(logs / "app.log"), 100u);
    ASSERT_TRUE(w.Write("e\n"));
    EXPECT_EQ(Read(logs / "app.log"), "e\n");
  }

  // A writer that starts on a full file rotates it before its first line.
  RotatingWriter w2(qm::base::PathText(logs / "app.log"), RotateOptions{.MaxSize = 3, .MaxBackups = 5});
  ASSERT_TRUE(w2.Write("ff\n"));
  EXPECT_EQ(Read(logs / "app.log"), "ff\n");
  int backups = 0;
  for (const auto& e : fs::directory_iterator(logs)) backups += e.path().filename() != "app.log";
  EXPECT_EQ(backups, 2);
}
