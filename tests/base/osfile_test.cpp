/*
 * Checks the file helpers against a real folder in the system's temporary directory, then the
 * wording of JSON parse errors. The fixture gives each test its own folder holding one regular
 * file, "file", which serves both as readable content and as an obstacle where a folder is needed.
 * Results are checked through the standard library and stat, not through the helpers under test,
 * and error texts are compared whole, paths included.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/osfile.h"

namespace fs = std::filesystem;
using namespace qm::base;

namespace {

class OsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart; a folder left by an earlier process
    // with the same id is removed before use.
    dir_ = fs::temp_directory_path() / ("qm-osfile-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "file") << "x";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string P(const std::string& rel) const { return (dir_ / rel).string(); }
  static unsigned Mode(const std::string& p) {
    struct stat st{};
    // 0xFFFF lies outside the 0777 mask, so a file that can't be examined never passes for one
    // with the expected mode.
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0xFFFF;
  }
  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

}  // namespace

TEST_F(OsFileTest, MkdirAll) {
  struct Case {
    std::string path;
    std::string err;  // "" for success; "%D" stands for the test folder
  } cases[] = {
      {"a/b/c", ""},
      {"a/b/c", ""},  // again: already there
      {"d/e/", ""},
      {"file", "mkdir %D/file: not a directory"},
      {"file/sub/deeper", "mkdir %D/file: not a directory"},
  };
  for (const auto& c : cases) {
    auto r = MkdirAll(P(c.path), 0755);
    if (c.err.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(r) << c.path << ": " << r.error().Text();
      EXPECT_TRUE(fs::is_directory(P(c.path))) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      std::string want = c.err;
      // The error names the component that blocks the way, not the path asked for:
      // "file/sub/deeper" reports "%D/file". A non-empty err has to contain "%D", or replace
      // throws.
      want.replace(want.find("%D"), 2, dir_.string());
      EXPECT_EQ(r.error().Text(), want);
    }
  }
}

TEST_F(OsFileTest, ReadFileErrorsNameTheStepAndThePath) {
  auto missing = ReadFile(P("none.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + P("none.json") + ": no such file or directory");
  EXPECT_TRUE(missing.error().Is(ErrNotExist()));

  // A folder can be opened for reading and fails only at the read, hence the "read" prefix here
  // and "open" above.
  auto folder = ReadFile(dir_.string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Text(), "read " + dir_.string() + ": is a directory");
  EXPECT_FALSE(folder.error().Is(ErrNotExist()));

  auto ok = ReadFile(P("file"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "x");
}

TEST_F(OsFileTest, WriteFileAtomicReplacesWholeWithTheGivenMode) {
  std::string p = P("config.json");
  std::ofstream(p) << "old content that is longer";
  // Starting from 0644 shows that the mode passed in wins over that of the replaced file.
  fs::permissions(p, fs::perms(0644));
  ASSERT_TRUE(WriteFileAtomic(p, "new", 0600));
  EXPECT_EQ(Read(p), "new");
  EXPECT_EQ(Mode(p), 0600u);
  // The explicit length keeps the zero byte and what follows it; a plain literal would end at "a".
  ASSERT_TRUE(WriteFileAtomic(P("fresh"), std::string("a\0b", 3), 0600));
  EXPECT_EQ(Read(P("fresh")), std::string("a\0b", 3));

  auto bad = WriteFileAtomic(P("nodir/config.json"), "x", 0600);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "open " + P("nodir/config.json") + ": no such file or directory");
  // No temporary file stays behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config.json", "file", "fresh"}));
}

TEST_F(OsFileTest, AppendFileCreatesThenAppends) {
  std::string p = P("errors.log");
  ASSERT_TRUE(AppendFile(p, "one\n", 0600));
  ASSERT_TRUE(AppendFile(p, "two\n", 0600));
  EXPECT_EQ(Read(p), "one\ntwo\n");
  EXPECT_EQ(Mode(p), 0600u);
  // The parent is a regular file, so the log can't be created.
  EXPECT_FALSE(AppendFile(P("file/x.log"), "x", 0600));
}

TEST(JsonErrors, SayWhereButDoNotQuoteTheInput) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"",
       "invalid JSON: parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal"},
      {"{\"token\": \"s3cr3t",
       "invalid JSON: parse error at line 1, column 18: syntax error while parsing value - invalid string: missing "
       "closing quote"},
      {"{\"n\": 1e400}", "invalid JSON: [json.exception.out_of_range.406] number overflow parsing '1e400'"},
      {"{\"a\" 1}",
       "invalid JSON: parse error at line 1, column 6: syntax error while parsing object separator - unexpected "
       "number literal; expected ':'"},
      {"{\"token\": \"s3cr3t\x01\"}",
       "invalid JSON: parse error at line 1, column 18: syntax error while parsing value - invalid string: "
       "control character U+0001 (SOH) must be escaped to \\u0001"},
  };
  // Columns count from 1: the unclosed token input has 17 characters, so its error is at column
  // 18, just past the end. With the control character, column 18 is that character itself.
  for (const auto& c : cases) {
    auto r = ParseJson(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_EQ(r.error().Text().find("s3cr3t"), std::string::npos);
  }
}
