/*
 * Checks the plain-text diagnostics report and the helpers for its log tail, token redaction and
 * file name. Build queries a Source, so a fake with replaceable results can steer a section to a
 * value, an empty list or a failure. For the log the source gives just a path, and the text is
 * read from real files that the fixture keeps in a folder per test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "diag/diag.h"

namespace fs = std::filesystem;
using qm::base::Result;

namespace {

// Tests overwrite the fields before calling Build; the methods only hand them back or return fixed
// answers.
struct FakeSource : qm::diag::Source {
  std::string logPath;
  Result<std::vector<std::string>> printers = std::vector<std::string>{};
  Result<std::vector<std::string>> ports = std::vector<std::string>{"/dev/ttyS0"};
  Result<std::string> config = std::string("{\n  \"token\": \"abcd***(32 chars)\"\n}");

  std::string ConfigDir() const override { return "/home/u/.config/kv-printer"; }
  std::map<std::string, std::string> Endpoints() const override {
    return {{"printWs", "ws://p"}, {"cashWs", "ws://c"}, {"apiBase", "http://a"}, {"updateRepo", "o/r"}};
  }
  std::string LogPath() const override { return logPath; }
  std::pair<std::string, std::map<std::string, std::string>> PrintBackend() const override {
    return {"CUPS", {{"scheduler", "/run/cups/cups.sock"}, {"default", "QM_PDF"}}};
  }
  Result<std::vector<std::string>> Printers() const override { return printers; }
  Result<std::string> RedactedConfig() const override { return config; }
  Result<std::vector<std::string>> SerialPorts() const override { return ports; }
  std::map<std::string, std::string> Statuses() const override {
    return {{"printerWs", "connected"}, {"protocol", ""}, {"cashWs", "error"}};
  }
  std::string Version() const override { return "2.2.0"; }
};

class DiagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests run in parallel out of each other's files.
    dir_ = fs::temp_directory_path() / ("qm-diag-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& content) {
    auto p = (dir_ / name).string();
    // The temporary stream is destroyed at the end of this statement, so the content is in the
    // file before the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  fs::path dir_;
};

}  // namespace

TEST_F(DiagTest, ReportSectionsInOrder) {
  FakeSource src;
  src.logPath = Write("app.log", "{\"msg\":\"one\"}\n");
  src.printers = std::vector<std::string>{"QM_PDF  (system default)", "Office  [stopped]"};
  std::string r = qm::diag::Build(src);

  EXPECT_TRUE(r.starts_with("Quillmark diagnostics report\ngenerated: ")) << r;
  // A missing piece is reported along with the whole report and the test goes on; the returned
  // offset serves the order checks at the end.
  auto at = [&](const std::string& s) {
    auto p = r.find(s);
    EXPECT_NE(p, std::string::npos) << "missing: " << s << "\n" << r;
    return p;
  };
  // Key/value lines pad "key:" to 22 columns; sections are preceded by an empty line.
  at("\n\n=== Environment ===\nversion:               2.2.0\nos:                    linux/amd64\n");
  // Keys come out in the map's sorted order, not the order FakeSource lists them in.
  at("\n=== Endpoints ===\napiBase:               http://a\ncashWs:                ws://c\n"
     "printWs:               ws://p\nupdateRepo:            o/r\n");
  // An empty status keeps its line, with nothing after the padding.
  at("\n=== Connections ===\ncashWs:                error\nprinterWs:             connected\nprotocol:              \n");
  at("\n=== Print backend ===\nbackend:               CUPS\ndefault:               QM_PDF\n");
  at("\n=== Printers on this system ===\n  - QM_PDF  (system default)\n  - Office  [stopped]\n");
  at("\n=== Serial ports ===\n  - /dev/ttyS0\n");
  at("\n=== Configuration (token redacted) ===\n{\n  \"token\": \"abcd***(32 chars)\"\n}\n");
  EXPECT_TRUE(r.ends_with("\n=== Log tail ===\n{\"msg\":\"one\"}\n")) << r;
  EXPECT_LT(at("=== Environment"), at("=== Endpoints"));
  EXPECT_LT(at("=== Serial ports"), at("=== Configuration"));
}

// A failed query puts FAILED and the error text in its own section and the report goes on; an
// empty list is no failure and reads "none found".
TEST_F(DiagTest, FailuresAndEmptyLists) {
  FakeSource src;
  src.logPath = (dir_ / "missing.log").string();
  src.printers = std::vector<std::string>{};
  src.ports = qm::base::Fail("Could not enumerate serial ports");
  src.config = qm::base::Fail("json: unsupported value");
  std::string r = qm::diag::Build(src);
  EXPECT_NE(r.find("=== Printers on this system ===\nnone found\n"), std::string::npos) << r;
  EXPECT_NE(r.find("=== Serial ports ===\nFAILED: Could not enumerate serial ports\n"), std::string::npos) << r;
  EXPECT_NE(r.find("=== Configuration (token redacted) ===\nFAILED: json: unsupported value\n"), std::string::npos);
  EXPECT_NE(r.find("cannot read log file: open " + src.logPath + ": No such file or directory\n"), std::string::npos)
      << r;
}

TEST_F(DiagTest, LogTail) {
  EXPECT_EQ(qm::diag::LogTail(Write("empty.log", "")), "log file is empty\n");
  const size_t tail = 262144;
  std::string exact(tail - 1, 'a');
  exact += '\n';
  EXPECT_EQ(qm::diag::LogTail(Write("exact.log", exact)), exact);  // read whole, no truncation line

  // One byte longer: the last 262144 bytes start with "a...a\n" (a cut line) followed by the rest.
  std::string body = "x" + std::string(1000, 'a') + "\n" + std::string(tail - 1002, 'b') + "\n";
  // 1 + 1000 + 1 + 261142 + 1 = 262145 bytes: the size limit drops just the x, then the 1000 a's
  // left of the cut line go too.
  ASSERT_EQ(body.size(), tail + 1);
  std::string got = qm::diag::LogTail(Write("long.log", body));
  EXPECT_EQ(got, "(truncated to the last 256 KB)\n" + std::string(tail - 1002, 'b') + "\n");
}

// Up to four characters give bare stars, since a four-character prefix would show the whole token;
// from five on, the prefix and the length appear.
TEST(Diag, RedactToken) {
  struct Case {
    std::string token, want;
  } cases[] = {
      {"", ""},
      {"a", "***"},
      {"abcd", "***"},
      {"abcde", "abcd***(5 chars)"},
      {std::string(32, 'z'), "zzzz***(32 chars)"},
  };
  for (const auto& c : cases) EXPECT_EQ(qm::diag::RedactToken(c.token), c.want) << c.token;
}

TEST(Diag, ReportFileName) {
  // The expected name holds only in UTC; tzset makes the C library take up the changed TZ.
  setenv("TZ", "UTC", 1);
  tzset();
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1781508735));  // 2026-06-15 07:32:15 UTC
  EXPECT_EQ(qm::diag::ReportFileName(t), "kv-printer-diagnostics-2026-06-15-073215.txt");
  unsetenv("TZ");
  tzset();
}
