#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include <fmt/format.h>

#include "base/paths.h"
#include "journal/journal.h"
#include "wsclient/capture_log.h"

namespace fs = std::filesystem;
using namespace qm::journal;
using qm::testsupport::CaptureLog;

namespace {

constexpr int64_t kDay = 24LL * 3600 * 1000;
constexpr int64_t kNow = 1'765'800'000'000;  // fixed clock of these tests

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Polish letters in the folder's name, as in many a Windows user's profile folder.
    dir = fs::temp_directory_path() /
          qm::base::FsPath(fmt::format("qm-journal-Zażółć-{}-{}", std::random_device()(),
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::unique_ptr<Journal> Open(Options opts = {}) {
    opts.Now = [] { return kNow; };
    auto j = Journal::Open(qm::base::PathText(dir), log.Logger(), opts);
    if (!j) ADD_FAILURE() << j.error().Text();
    return j ? std::move(*j) : nullptr;
  }
  std::string File() const {
    std::ifstream in(dir / FileName, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  void Write(const std::string& content) const { std::ofstream(dir / FileName, std::ios::binary) << content; }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::string f = File();
    for (size_t pos = 0, end; (end = f.find('\n', pos)) != std::string::npos; pos = end + 1) {
      out.push_back(f.substr(pos, end - pos));
    }
    return out;
  }

  fs::path dir;
  CaptureLog log;
};

}  // namespace

TEST(JournalRecord, EncodesChecksAndDecodes) {
  EXPECT_EQ(CRC32("123456789"), 0xCBF43926u);  // the standard check value
  EXPECT_EQ(EncodeRecord(kNow, State::Started, "u-1"),
            "8c4ba4b0 {\"at\":1765800000000,\"state\":\"started\",\"uuid\":\"u-1\"}\n");

  std::string odd = "a\nb \"c\" \xFF";
  std::string line = EncodeRecord(kNow, State::Done, odd);
  ASSERT_EQ(line.find('\n'), line.size() - 1);
  line.pop_back();
  auto r = DecodeRecord(line);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->At, kNow);
  EXPECT_EQ(r->St, State::Done);
  EXPECT_EQ(r->UUID, "a\nb \"c\" \xEF\xBF\xBD");  // the byte that is not UTF-8 is stored replaced

  std::string good = EncodeRecord(kNow, State::Started, "u-1");
  good.pop_back();
  for (size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    EXPECT_FALSE(DecodeRecord(bad)) << "flipped byte " << i;
  }
  EXPECT_FALSE(DecodeRecord(good.substr(0, good.size() - 1)));
  EXPECT_FALSE(DecodeRecord(""));
  std::string other = "{\"at\":1,\"state\":\"printed\",\"uuid\":\"u\"}";
  EXPECT_FALSE(DecodeRecord(fmt::format("{:08x} {}", CRC32(other), other)));
}

TEST_F(JournalTest, StatesSurviveReopeningOneLinePerUuid) {
  {
    auto j = Open();
    ASSERT_TRUE(j);
    EXPECT_EQ(j->Get("a"), State::None);
    ASSERT_TRUE(j->Started("a"));
    ASSERT_TRUE(j->Done("a"));
    ASSERT_TRUE(j->Started("b"));
    ASSERT_TRUE(j->Done("c"));
    ASSERT_TRUE(j->Started("c"));  // done stays done
    ASSERT_TRUE(j->Closing("c"));  // nor is it in doubt, and nothing is written
    ASSERT_TRUE(j->Started("e"));
    ASSERT_TRUE(j->Closing("e"));
    EXPECT_EQ(j->Get("a"), State::Done);
    EXPECT_EQ(j->Get("b"), State::Started);
    EXPECT_EQ(j->Get("c"), State::Done);
    EXPECT_EQ(j->InDoubt(), std::vector<std::string>{"e"});
    EXPECT_EQ(Lines().size(), 6u);  // each record reached the file at once
  }
  {
    auto j = Open();
    ASSERT_TRUE(j);
    EXPECT_EQ(j->Get("e"), State::Closing);  // still in doubt after a restart
    // Settled either way: the register still holding the receipt open sends it back to the start.
    ASSERT_TRUE(j->Started("e"));
    EXPECT_TRUE(j->InDoubt().empty());
  }
  auto j = Open();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->Get("a"), State::Done);
  EXPECT_EQ(j->Get("b"), State::Started);
  EXPECT_EQ(j->Get("c"), State::Done);
  EXPECT_EQ(j->Get("d"), State::None);
  EXPECT_EQ(j->Get("e"), State::Started);
  EXPECT_EQ(j->Size(), 4u);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& l : lines) EXPECT_TRUE(DecodeRecord(l)) << l;
#ifndef _WIN32  // Windows has no permission bits: the user's profile folder guards the file
  EXPECT_EQ(fs::status(dir / FileName).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST_F(JournalTest, DamagedRecordsAndATornTailAreSkipped) {
  std::string damaged = EncodeRecord(kNow, State::Done, "lost");
  damaged[20] = 'X';
  std::string torn = EncodeRecord(kNow, State::Done, "torn");
  torn.resize(torn.size() / 2);
  Write(EncodeRecord(kNow, State::Done, "a") + damaged + "garbage\n\n" + EncodeRecord(kNow, State::Started, "b") +
        torn);

  auto j = Open();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->Get("a"), State::Done);
  EXPECT_EQ(j->Get("b"), State::Started);
  EXPECT_EQ(j->Get("lost"), State::None);
  EXPECT_EQ(j->Get("torn"), State::None);
  auto warned = log.With("skipping unreadable fiscal journal records");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].Attrs["skipped"], 4);

  // What comes after a torn line must stay readable.
  ASSERT_TRUE(j->Done("b"));
  j.reset();
  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Get("b"), State::Done);
  EXPECT_EQ(log.With("skipping unreadable fiscal journal records").size(), 1u);
}

// A write cut off just before its line feed leaves a whole record that checks out: "done" there means the
// register printed the receipt, and forgetting it would print the receipt again.
TEST_F(JournalTest, AWholeLastRecordWithoutItsLineFeedCounts) {
  std::string last = EncodeRecord(kNow, State::Done, "printed");
  last.pop_back();
  Write(EncodeRecord(kNow, State::Started, "printed") + last);

  auto j = Open();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->Get("printed"), State::Done);
  EXPECT_TRUE(log.With("skipping unreadable fiscal journal records").empty());
  // The rewritten file ends its lines, so what is appended next stays a line of its own.
  ASSERT_TRUE(j->Started("next"));
  j.reset();
  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Get("printed"), State::Done);
  EXPECT_EQ(again->Get("next"), State::Started);
}

TEST_F(JournalTest, CompactionKeepsTheNewestAndTheRecent) {
  struct Case {
    std::string name;
    size_t oldBefore, recent, oldAfter;  // old uuids, then recent ones, then old ones again
    size_t keepCount;
    size_t wantKept;
  } cases[] = {
      {"the newest count of old ones", 10'010, 0, 0, 10'000, 10'000},
      {"recent ones even when older in order", 50, 5, 20, 10, 15},
      {"nothing to drop", 3, 2, 3, 10, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content;
    auto add = [&](const std::string& prefix, size_t n, int64_t at) {
      for (size_t i = 0; i < n; ++i) content += EncodeRecord(at, State::Done, prefix + std::to_string(i));
    };
    add("old-before-", c.oldBefore, kNow - 31 * kDay);
    add("recent-", c.recent, kNow - 29 * kDay);
    add("old-after-", c.oldAfter, kNow - 31 * kDay);
    Write(content);
    Options opts;
    opts.KeepCount = c.keepCount;
    auto j = Open(opts);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->Size(), c.wantKept);
    EXPECT_EQ(Lines().size(), c.wantKept);
    for (size_t i = 0; i < c.recent; ++i) EXPECT_EQ(j->Get("recent-" + std::to_string(i)), State::Done);
    // The newest old ones are kept before older ones.
    size_t oldKept = c.wantKept - c.recent;
    size_t afterKept = std::min(oldKept, c.oldAfter);
    if (c.oldAfter > 0) {
      EXPECT_EQ(j->Get("old-after-" + std::to_string(c.oldAfter - 1)), State::Done);
    }
    if (afterKept < c.oldAfter) {
      EXPECT_EQ(j->Get("old-after-0"), State::None);
    }
    if (c.oldBefore > 0) {
      size_t beforeKept = oldKept - afterKept;
      EXPECT_EQ(j->Get("old-before-" + std::to_string(c.oldBefore - 1)), beforeKept > 0 ? State::Done : State::None);
      EXPECT_EQ(j->Get("old-before-0"), beforeKept == c.oldBefore ? State::Done : State::None);
    }
  }
}

TEST_F(JournalTest, AFolderThatCannotHoldItIsAnError) {
  auto missing = Journal::Open(qm::base::PathText(dir / "missing"), log.Logger());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("compact fiscal journal: ")) << missing.error().Text();
}
