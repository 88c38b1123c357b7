/*
 * Follows log records from a Logger through its handlers to two destinations: JSON lines in a
 * rotating file, and a ring of the last 500 entries that also passes new entries to an installed
 * sink. Deriving a logger with attributes or a group changes how its records look, not where they
 * go, so derived loggers share the file and the ring. New wires both destinations together for a
 * folder, and a failing file does not keep entries from the ring. The exact-text tests call Handle
 * directly with a fixed time, because a Logger call takes no time argument.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "logging/logging.h"

namespace fs = std::filesystem;
using namespace qm::logging;
using namespace std::chrono_literals;
using qm::base::Dump;
using qm::base::Json;

namespace {

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep runs side by side out of each other's folders. Anything left
    // under the same name is removed first, since several tests check that files do not exist yet.
    dir_ = fs::temp_directory_path() / ("qm-logging-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The expected lines spell the time in UTC, so the local zone is pinned; tzset makes the C
    // library take up the changed TZ.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // getline drops the line feed and also returns a last line that lacks one; a missing file gives
  // an empty list. Tests that care about line ends use Read.
  static std::vector<std::string> Lines(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
};

// 2023-11-14T22:13:20.120000500Z
const qm::base::SysTime kTime = qm::base::SysTime(std::chrono::seconds(1700000000)) + 120ms + 500ns;

// The fixed time has 120 ms and 500 ns, which tells the two formats apart: a ring entry shows
// 20.1200005Z, while a file line cuts it to 20.120Z.
Record At(Level l, std::string msg, Attrs attrs = {}) { return Record{kTime, l, std::move(msg), std::move(attrs)}; }

using Derive = std::function<std::shared_ptr<const Handler>(std::shared_ptr<const Handler>)>;

std::shared_ptr<const Handler> Bind(std::shared_ptr<const Handler> h, Attrs a) { return h->WithAttrs(a); }

}  // namespace

TEST_F(LoggingTest, RingKeepsTheLast500OldestFirst) {
  auto ring = std::make_shared<RingHandler>();
  // A ring that has stored nothing returns no list at all rather than an empty one, and its JSON
  // is null, not [].
  EXPECT_FALSE(ring->Entries().has_value());
  EXPECT_EQ(Dump(EntriesJson(ring->Entries())), "null");

  Logger log(ring);
  // 501 messages go into 500 places, so m1 is pushed out and m2 becomes the oldest.
  for (int i = 1; i <= 501; ++i) log.Info("m" + std::to_string(i));
  auto got = ring->Entries();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 500u);
  EXPECT_EQ(got->front().Message, "m2");
  EXPECT_EQ(got->back().Message, "m501");
  Json j = EntriesJson(got);
  ASSERT_TRUE(j.is_array());
  EXPECT_EQ(j.size(), 500u);
  EXPECT_EQ(j[0]["message"], "m2");
}

TEST_F(LoggingTest, DebugReachesNeitherFileNorRingNorSink) {
  auto lg = New(dir_.string(), false);
  std::atomic<int> sunk{0};
  // The counter is captured by reference, so it must outlive the logging calls below.
  lg.Ring->SetSink([&](const Entry&) { sunk++; });
  lg.Log.Debug("hidden");
  EXPECT_FALSE(lg.Log.Enabled(Level::Debug));
  EXPECT_FALSE(lg.Ring->Entries().has_value());
  EXPECT_FALSE(fs::exists(LogPath(dir_.string())));  // nothing written, nothing created
  lg.Log.Info("shown");
  EXPECT_EQ(sunk.load(), 1);
  ASSERT_TRUE(lg.Ring->Entries());
  EXPECT_EQ(lg.Ring->Entries()->size(), 1u);
  auto lines = Lines(LogPath(dir_.string()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("msg":"shown")"), std::string::npos);
}

// In a ring entry, a component outside a group gets its own member and is left out of fields.
// Group names are joined to the keys with dots, fields come out sorted by key, and of two equal
// keys the later value stays. A duration is a count of nanoseconds: 1500ms becomes 1500000000.
TEST_F(LoggingTest, EntryComponentAndFields) {
  struct Case {
    std::string name;
    Derive derive;
    Attrs own;
    std::string want;  // the entry's JSON
  } cases[] = {
      {"bound component, no fields",
       [](auto h) { return Bind(h, {{"component", "printing"}}); },
       {},
       R"({"time":"2023-11-14T22:13:20.1200005Z","level":"INFO","message":"m","component":"printing"})"},
      {"record's own component replaces the bound one",
       [](auto h) { return Bind(h, {{"component", "printing"}}); },
       {{"component", "fiscal"}, {"printer", "P1"}},
       R"({"time":"2023-11-14T22:13:20.1200005Z","level":"INFO","message":"m","component":"fiscal",)"
       R"("fields":{"printer":"P1"}})"},
      {"component under a group is a field",
       [](auto h) { return h->WithGroup("job"); },
       {{"component", "x"}},
       R"({"time":"2023-11-14T22:13:20.1200005Z","level":"INFO","message":"m","component":"",)"
       R"("fields":{"job.component":"x"}})"},
      {"nested groups qualify bound and own keys; a group value stays whole",
       [](auto h) { return Bind(h->WithGroup("a")->WithGroup("b"), {{"id", 7}}); },
       {Group("req", {{"url", "http://127.0.0.1/x"}, {"try", 2}})},
       R"({"time":"2023-11-14T22:13:20.1200005Z","level":"INFO","message":"m","component":"",)"
       R"("fields":{"a.b.id":7,"a.b.req":{"url":"http://127.0.0.1/x","try":2}}})"},
      {"later duplicate wins; values keep their types",
       [](auto h) { return Bind(h, {{"n", 1}}); },
       {{"n", 2}, {"ok", true}, {"ratio", 0.5}, {"took", 1500ms}, {"error", qm::base::Error("boom")}},
       R"({"time":"2023-11-14T22:13:20.1200005Z","level":"INFO","message":"m","component":"",)"
       R"("fields":{"error":"boom","n":2,"ok":true,"ratio":0.5,"took":1500000000}})"},
  };
  for (const auto& c : cases) {
    auto ring = std::make_shared<RingHandler>();
    // Deriving leaves the ring itself in place: the record goes in through h, and the entry is
    // read back from ring.
    auto h = c.derive(ring);
    ASSERT_TRUE(h->Handle(At(Level::Info, "m", c.own))) << c.name;
    auto got = ring->Entries();
    ASSERT_TRUE(got) << c.name;
    ASSERT_EQ(got->size(), 1u) << c.name;
    EXPECT_EQ(Dump(got->front().ToJson()), c.want) << c.name;
  }
}

TEST_F(LoggingTest, DerivedRingsShareEntriesAndSink) {
  auto ring = std::make_shared<RingHandler>();
  Logger root(ring);
  Logger printing = root.With("component", "printing");
  std::vector<std::string> seen;
  // With no component bound, the part before the slash is empty, so "b" from the root logger is
  // seen as "/b".
  ring->SetSink([&](const Entry& e) { seen.push_back(e.Component + "/" + e.Message); });
  printing.Info("a");
  root.WithGroup("g").Warn("b");
  // A null sink switches the forwarding off. "c" is therefore missing from seen, yet it is the
  // third entry in the ring.
  ring->SetSink(nullptr);
  printing.Error("c");
  EXPECT_EQ(seen, (std::vector<std::string>{"printing/a", "/b"}));
  auto all = ring->Entries();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[1].Level, "WARN");
  EXPECT_EQ((*all)[2].Level, "ERROR");
  // A sink installed later does not receive what was stored before.
  int late = 0;
  ring->SetSink([&](const Entry&) { late++; });
  EXPECT_EQ(late, 0);
}

// Unlike ring entries, file lines keep members in the order given, bound ones before the record's
// own, write groups as nested objects, and keep both members of a duplicate key.
TEST_F(LoggingTest, FileLinesHaveTheExactShape) {
  struct Case {
    std::string name;
    Derive derive;
    Attrs own;
    std::string want;
  } cases[] = {
      {"plain", [](auto h) { return h; }, {},
       R"({"time":"2023-11-14T22:13:20.120Z","level":"INFO","msg":"m"})"},
      {"bound before own, types kept",
       [](auto h) { return Bind(Bind(h, {{"component", "printing"}}), {{"slot", "Label Printer"}}); },
       {{"attempt", 2}, {"ok", false}, {"took", 250ms}, {"error", qm::base::Error("x: y")}, {"q", "a\"b<&>"}},
       R"({"time":"2023-11-14T22:13:20.120Z","level":"INFO","msg":"m","component":"printing",)"
       R"("slot":"Label Printer","attempt":2,"ok":false,"took":250000000,"error":"x: y","q":"a\"b<&>"})"},
      {"groups nest bound and own members",
       [](auto h) { return Bind(Bind(h, {{"component", "fiscal"}})->WithGroup("task"), {{"uuid", "u1"}}); },
       {{"lines", 3}, Group("order", {{"id", 9}})},
       R"({"time":"2023-11-14T22:13:20.120Z","level":"INFO","msg":"m","component":"fiscal",)"
       R"("task":{"uuid":"u1","lines":3,"order":{"id":9}}})"},
      {"an empty group is left out",
       [](auto h) { return Bind(h, {{"component", "c"}})->WithGroup("g")->WithGroup("h"); },
       {Group("empty", {})},
       R"({"time":"2023-11-14T22:13:20.120Z","level":"INFO","msg":"m","component":"c"})"},
      {"duplicates are written as given",
       [](auto h) { return Bind(h, {{"k", 1}}); },
       {{"k", 2}},
       R"({"time":"2023-11-14T22:13:20.120Z","level":"INFO","msg":"m","k":1,"k":2})"},
  };
  for (const auto& c : cases) {
    // The case name becomes the file name, so each case starts with an empty file. The logs folder
    // does not exist at first; the writer creates it.
    fs::path path = dir_ / "logs" / (c.name + ".log");
    auto w = std::make_shared<RotatingWriter>(path.string());
    auto h = c.derive(std::make_shared<JSONHandler>(w, Level::Info));
    ASSERT_TRUE(h->Handle(At(Level::Info, "m", c.own))) << c.name;
    // The raw bytes are compared, so the single line feed at the end is part of the check.
    EXPECT_EQ(Read(path), c.want + "\n") << c.name;
    // Parses the expected text itself, which guards against a typing slip in the literals above.
    auto parsed = qm::base::ParseJson(c.want);
    EXPECT_TRUE(parsed) << c.name;
  }
}

TEST_F(LoggingTest, NewWritesFileThenRingAndCreatesTheFolderOnFirstWrite) {
  fs::path cfg = dir_ / "kv-printer";
  auto lg = New(cfg.string(), false);
  // New alone creates nothing; the folder, its logs subfolder and the file appear with the first
  // record that is written.
  EXPECT_FALSE(fs::exists(cfg));
  lg.Log.With("component", "config").Warn("config saved", {{"path", "/x"}});
  auto path = LogPath(cfg.string());
  EXPECT_EQ(path, (cfg / "logs" / "app.log").string());
  auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 1u);
  auto j = qm::base::ParseJson(lines[0]);
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  // The parsed object keeps its members in the order of the text, so the collected keys show the
  // order within the line.
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "component", "path"}));
  EXPECT_EQ((*j)["level"], "WARN");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto e = lg.Ring->Entries();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->front().Component, "config");
}

TEST_F(LoggingTest, UnwritableFileStillReachesRingAndSink) {
  // A regular file stands where a folder is needed, so creating anything below it fails with "not
  // a directory". Unlike removed permissions, this also stops the root user.
  fs::path blocker = dir_ / "file";
  std::ofstream(blocker) << "x";
  auto lg = New((blocker / "kv-printer").string(), false);
  std::vector<std::string> sunk;
  lg.Ring->SetSink([&](const Entry& e) { sunk.push_back(e.Message); });
  // The handler reports the lost file line, the ring still has the entry.
  auto res = lg.Log.GetHandler()->Handle(At(Level::Error, "first"));
  // Handle reports the failed file write, yet the same record must have reached the ring and the
  // sink, as the checks below show.
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Text().find("not a directory"), std::string::npos) << res.error().Text();
  lg.Log.Info("second");
  EXPECT_EQ(sunk, (std::vector<std::string>{"first", "second"}));
  ASSERT_TRUE(lg.Ring->Entries());
  EXPECT_EQ(lg.Ring->Entries()->size(), 2u);
}

TEST_F(LoggingTest, ConcurrentLoggingLosesNothing) {
  fs::path logs = dir_ / "logs";
  // The small size limit forces many rotations while threads are writing. The 1800 lines of under
  // 100 bytes fill some forty files, far fewer than 1000 backups, so no old file is deleted and
  // the lines can be counted in full.
  auto writer = std::make_shared<RotatingWriter>((logs / "app.log").string(),
                                                 RotateOptions{.MaxSize = 4096, .MaxBackups = 1000});
  auto ring = std::make_shared<RingHandler>();
  Logger root(std::make_shared<multiHandler>(
      std::vector<std::shared_ptr<const Handler>>{std::make_shared<JSONHandler>(writer, Level::Info), ring}));
  std::atomic<int> sunk{0};
  // Kept as one Sink so that the other thread can install the same counter over and over;
  // whichever copy is in place, an entry is counted once.
  Sink count = [&](const Entry&) { sunk++; };
  ring->SetSink(count);

  constexpr int kThreads = 6, kEach = 300;
  std::atomic<bool> done{false};
  std::thread other([&] {
    // Replacing the sink and reading the ring while others log.
    while (!done.load()) {
      ring->SetSink(count);
      auto e = ring->Entries();
      if (e) {
        // While the loggers run, the ring may hold fewer entries than its capacity, so only the
        // upper bound can be checked here.
        EXPECT_LE(e->size(), RingHandler::kSize);
      }
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, because the loop changes it while the threads are already running;
    // the rest is shared by reference.
    ts.emplace_back([&, t] {
      Logger log = root.With("component", "c" + std::to_string(t)).WithGroup("g");
      for (int i = 0; i < kEach; ++i) log.Info("tick", {{"i", i}});
    });
  }
  // The loggers are joined first and only then is done set, so sink changes and ring reads go on
  // for as long as records are being written. The totals are read after both joins, when nothing
  // changes any more.
  for (auto& t : ts) t.join();
  done = true;
  other.join();

  EXPECT_EQ(sunk.load(), kThreads * kEach);
  ASSERT_TRUE(ring->Entries());
  EXPECT_EQ(ring->Entries()->size(), RingHandler::kSize);
  std::map<std::string, int> perComponent;
  size_t lines = 0;
  // Walks the current file and the rotated ones alike. A line torn by a rotation or mixed with
  // another thread's line would fail to parse.
  for (const auto& e : fs::directory_iterator(logs)) {
    for (const auto& l : Lines(e.path())) {
      auto j = qm::base::ParseJson(l);
      ASSERT_TRUE(j) << l;
      // The component was bound before the group g was opened, so it stands at the top level of
      // the line, not inside g.
      perComponent[(*j)["component"].get<std::string>()]++;
      ++lines;
    }
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kEach));
  // A count per thread finds a loss that the sum could hide, such as one thread's line missing and
  // another's written twice: each must have exactly 300.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(perComponent["c" + std::to_string(t)], kEach);
}
