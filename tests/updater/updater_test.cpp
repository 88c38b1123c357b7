// The updater against the release simulator on loopback: version order, which asset is chosen, the check's
// answers and failures, the verified download with its progress and clean-up, and the Linux install helper
// with recording stand-ins for pkexec, apt-get and the agent.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/context.h"
#include "relsim/relsim.h"
#include "updater/updater.h"

namespace qm::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The repository the simulator is asked about unless a case names another; CheckFailures shows
// "someone/else" answered as having no releases, so this name has to agree with what the simulator
// serves.
constexpr const char* kRepo = "tarnwell/kv_printer_releases";

// Whether text matches pattern, where each "*" stands for any run of characters.
bool Glob(std::string_view text, std::string_view pattern) {
  // Text before the first star must be a prefix; the rest of the pattern is then tried against
  // each remaining suffix by recursion. For "decode release: x" and "decode release: *" the star
  // is at 16, leaving "x" against an empty pattern, which matches once the "x" is skipped.
  size_t star = pattern.find('*');
  // Without a star the whole text must be equal, so an expected error written in full is compared
  // exactly.
  if (star == std::string_view::npos) return text == pattern;
  if (!text.starts_with(pattern.substr(0, star))) return false;
  text.remove_prefix(star);
  pattern.remove_prefix(star + 1);
  // The bound includes text.size() because a pattern ending in a star leaves an empty rest, which
  // equals only the empty suffix.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (Glob(text.substr(i), pattern)) return true;
  }
  return false;
}

TEST(VersionsTest, OrderAndAssetChoice) {
  // `want` is the sign of comparing a with b: -1, 0 or 1. Suffixes such as "-beta" or "+build.7"
  // and missing parts do not count, so "1.2" equals "1.2.0".
  struct VersionCase {
    std::string a, b;
    int want;
  } versions[] = {
      {"1.2", "1.2.0", 0},
      {"v2.10.0", "2.9.9", 1},  // numbers, not text
      {"2.2.0-beta", "2.2.0", 0},
      {"1.2.x", "1.2.0", 0},
      {"V3.0.0", "0.0.1", -1},  // an upper-case V stays and reads as 0
      {"2.2.0", "2.2.1", -1},
      {" v1.0 ", "1", 0},
      {"1.0.0+build.7", "1.0.0", 0},
      {"1.10a.3", "1.10.3", 0},
      {"", "0.0.0", 0},
      {"99999999999999999999999.0", "18446744073709551614.9", 1},  // overlong numbers saturate, never wrap
  };
  for (const auto& c : versions) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the sides must flip the sign, so each row also covers the opposite order.
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
  EXPECT_EQ(splitVersion("v2.10.0-beta"), (std::vector<uint64_t>{2, 10, 0}));
  // An empty part becomes 0 and keeps its place; dropping it would turn "1..2" into 1.2 and shift
  // the later numbers.
  EXPECT_EQ(splitVersion("1..2"), (std::vector<uint64_t>{1, 0, 2}));

  // The Windows names match without stating an architecture, while a .deb must name the right one:
  // "quillmark.deb" is refused. Letter case is ignored, and the extension has to come last, so
  // ".deb.zip" fails.
  struct AssetCase {
    std::string name, os, arch;
    bool want;
  } assets[] = {
      {"Quillmark-Setup.MSI", "windows", "amd64", true},
      {"quillmark-setup.exe", "windows", "amd64", true},
      {"quillmark_2.3.0_amd64.deb", "windows", "amd64", false},
      {"quillmark_2.3.0_amd64.deb", "linux", "amd64", true},
      {"QUILLMARK_2.3.0_AMD64.DEB", "linux", "amd64", true},
      {"quillmark_2.3.0_arm64.deb", "linux", "amd64", false},
      {"quillmark_2.3.0_arm64.deb", "linux", "arm64", true},
      {"quillmark.deb", "linux", "amd64", false},
      {"quillmark-setup.exe", "linux", "amd64", false},
      {"quillmark_2.3.0_amd64.deb.zip", "linux", "amd64", false},
  };
  for (const auto& c : assets) EXPECT_EQ(matchesAsset(c.name, c.os, c.arch), c.want) << c.name << " " << c.os;
  EXPECT_EQ(PlatformOS(), "linux");
  // The name is built from PlatformArch(), so this check holds on whichever architecture the test
  // runs.
  EXPECT_TRUE(matchesPlatform(fmt::format("quillmark_1.0.0_{}.deb", PlatformArch())));

  // Both kinds of slash are refused on Linux too, and two dots in a row are enough for refusal
  // even with no folder part, as in "x..deb".
  for (std::string_view bad : {"", "../quillmark_9_amd64.deb", "a/b.deb", "a\\b.deb", "..", "x..deb"}) {
    EXPECT_FALSE(IsBareFileName(bad)) << bad;
  }
  EXPECT_TRUE(IsBareFileName("quillmark_9.9.9_amd64.deb"));
}

TEST(ProgressWriterTest, ReportsRisingWholePercentagesOnlyForAKnownSize) {
  std::vector<int> seen;
  progressWriter pw{.total = 1000, .report = [&](int p) { seen.push_back(p); }};
  // The running totals are 5, 10, 310, 311 and 1000 of 1000, which is 0, 1, 31, 31 and 100
  // percent. The 0 and the second 31 are not reported, leaving three calls.
  for (int n : {5, 5, 300, 1, 689}) pw.Write(std::string(static_cast<size_t>(n), 'x'));
  EXPECT_EQ(seen, (std::vector<int>{1, 31, 100}));

  seen.clear();
  progressWriter unknown{.total = 0, .report = [&](int p) { seen.push_back(p); }};
  unknown.Write("abc");
  EXPECT_TRUE(seen.empty());
  // Bytes are counted even when no percentage can be worked out from the total.
  EXPECT_EQ(unknown.written, 3);
}

// Gives each test a fresh folder and its own simulator. The usual order is SetScenario, then Found
// to obtain a Release, then Download; a Release describes the scenario that was set when Check
// ran, so changing the scenario later does not update it.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests in one process share this folder name, so it is emptied at the start of each test as
    // well as at the end.
    dir_ = fs::temp_directory_path() /
           fmt::format("qm-updater-test-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->random_seed());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
    auto s = relsim::Listen(0, {});
    ASSERT_TRUE(s) << s.error().Text();
    sim_ = std::move(*s);
  }
  void TearDown() override {
    // The simulator stops first, which also ends answers it is still delaying.
    sim_.reset();
    fs::remove_all(dir_);
  }

  // Everything points at the simulator, with limits of seconds so that a hang fails the test soon.
  // Downloads go to "tmp" and the log to its parent, so a log file cannot make TempEmpty() false.
  Settings Fast() const {
    Settings s;
    s.APIBase = sim_->URL();
    s.CheckTimeout = 5s;
    s.DownloadTimeout = 10s;
    s.TempDir = (dir_ / "tmp").string();
    s.LogDir = dir_.string();
    return s;
  }
  // The running version is 2.2.0, so a scenario's tag must compare above that for Check to offer
  // it.
  Updater Make(Settings s) { return Updater(kRepo, "2.2.0", std::nullopt, std::move(s)); }
  Updater Make() { return Make(Fast()); }

  // The default name says amd64, so it is the chosen installer on an amd64 machine only.
  static relsim::Asset Deb(std::string content, std::string name = "quillmark_9.9.9_amd64.deb") {
    relsim::Asset a;
    a.Name = std::move(name);
    a.Content = std::move(content);
    return a;
  }
  // The release the simulator offers, as Check finds it.
  Release Found(Updater& u) {
    // The result has two layers: an error or a success, and within the success a release or none.
    // A failure is recorded and an empty Release returned, so the calling test carries on from
    // there.
    auto r = u.Check(base::Context::Background());
    EXPECT_TRUE(r && *r) << (r ? "no release" : r.error().Text());
    return r && *r ? **r : Release{};
  }
  bool TempEmpty() const { return fs::is_empty(dir_ / "tmp"); }
  size_t Downloads() const {
    size_t n = 0;
    // Counts requests for the first asset only. The checksum list is numbered after the assets
    // (/download/4 for four of them), so with a single asset, fetching it does not add to this
    // count.
    for (const auto& r : sim_->Requests()) n += r.starts_with("GET /download/0") ? 1 : 0;
    return n;
  }

  fs::path dir_;
  std::unique_ptr<relsim::Server> sim_;
};

TEST_F(UpdaterTest, CheckFindsANewerReleaseAndPicksTheFirstInstallerOfThisPlatform) {
  relsim::Scenario s;
  s.Tag = "v2.10.0";
  s.PublishedAt = "2026-01-15T10:00:00.123+02:00";
  // The zip and the arm64 package must be passed over. The upper-case name is the first match, at
  // index 2, and wins over the later lower-case one; hence the address ending in /download/2 and
  // the size 5, the length of "first".
  s.Assets = {Deb("zip", "quillmark.zip"), Deb("arm", "quillmark_2.10.0_arm64.deb"),
              Deb("first", "Quillmark_2.10.0_AMD64.DEB"), Deb("second", "quillmark_2.10.0_amd64.deb")};
  sim_->SetScenario(s);
  Updater u = Make();
  EXPECT_FALSE(u.Latest());
  Release r = Found(u);
  EXPECT_EQ(r.Version, "2.10.0");
  EXPECT_EQ(r.AssetName, "Quillmark_2.10.0_AMD64.DEB");
  EXPECT_EQ(r.AssetSize, 5);
  EXPECT_EQ(r.AssetURL, sim_->URL() + "/download/2");
  EXPECT_EQ(r.AssetSHA256, relsim::Sha256Hex("first"));
  EXPECT_EQ(r.ChecksumsURL, sim_->URL() + "/download/4");
  // The fraction of a second is dropped, but the +02:00 offset is kept and not converted to UTC.
  EXPECT_EQ(r.PublishedAt, "2026-01-15T10:00:00+02:00");
  EXPECT_EQ(r.Notes, s.Notes);
  // The whole text is compared, so field order counts. The download address, the checksum and the
  // checksum list's address are not in this JSON, and a field added to it would fail here.
  EXPECT_EQ(base::Dump(ToJson(r)),
            fmt::format(R"({{"version":"2.10.0","notes":{},"assetName":"Quillmark_2.10.0_AMD64.DEB","assetSize":5,)"
                        R"("publishedAt":"2026-01-15T10:00:00+02:00","pageUrl":"{}"}})",
                        base::Dump(base::Json(s.Notes)), r.PageURL));
  ASSERT_TRUE(u.Latest());
  EXPECT_EQ(u.Latest()->Version, "2.10.0");
  EXPECT_EQ(sim_->Requests().front(), fmt::format("GET /repos/{}/releases/latest", kRepo));

  // Nothing newer, a draft or a pre-release: no release, and the one remembered stays.
  for (auto change : std::vector<std::function<void(relsim::Scenario&)>>{
           [](relsim::Scenario& x) { x.Tag = "v2.2.0"; }, [](relsim::Scenario& x) { x.Tag = "2.2.0-rc.1"; },
           [](relsim::Scenario& x) { x.Tag = ""; }, [](relsim::Scenario& x) { x.Tag = "V9.0.0"; },
           [](relsim::Scenario& x) { x.Draft = true; }, [](relsim::Scenario& x) { x.Prerelease = true; }}) {
    // Each variant starts from a newer tag, so the draft and pre-release cases are turned down for
    // their flag and not for their version.
    relsim::Scenario next = s;
    next.Tag = "v3.0.0";
    // The tag cases all compare as not newer than 2.2.0: "2.2.0-rc.1" loses its suffix and is
    // equal, the empty tag reads as 0.0.0, and "V9.0.0" has its first part read as 0.
    change(next);
    sim_->SetScenario(next);
    auto none = u.Check(base::Context::Background());
    // Having nothing to offer is a success holding no release, not an error; callers must test
    // both layers.
    ASSERT_TRUE(none) << none.error().Text();
    EXPECT_FALSE(*none) << next.Tag;
    EXPECT_EQ(u.Latest()->Version, "2.10.0");
  }
}

TEST_F(UpdaterTest, CheckFailures) {
  // Each row breaks one thing in an otherwise good release. The oversized body holds 2 << 20, or
  // 2097152, letters in valid JSON, so the limit of 1048576 bytes is what refuses it.
  struct Case {
    std::string name;
    std::function<void(relsim::Scenario&)> scenario;
    std::string repo;  // empty: the simulator's
    std::string want;  // the error text; "*" stands for any run of characters
  } cases[] = {
      {"no repository", {}, "-", "update repository is not configured"},
      {"no release", [](relsim::Scenario& s) { s.Status = 404; }, "", fmt::format("no releases published for {}", kRepo)},
      {"other repository", {}, "someone/else", "no releases published for someone/else"},
      {"server error", [](relsim::Scenario& s) { s.Status = 503; }, "", "update server returned 503 Service Unavailable"},
      {"not JSON", [](relsim::Scenario& s) { s.RawRelease = "<html>rate limited</html>"; }, "", "decode release: *"},
      {"wrong type", [](relsim::Scenario& s) { s.RawRelease = R"({"tag_name": 3})"; }, "",
       "decode release: json: cannot unmarshal number into field tag_name of type string"},
      {"not an object", [](relsim::Scenario& s) { s.RawRelease = "[]"; }, "", "decode release: json: cannot unmarshal array*"},
      {"bad time", [](relsim::Scenario& s) { s.PublishedAt = "yesterday"; }, "",
       R"(decode release: parsing time "yesterday" as RFC 3339)"},
      {"oversized", [](relsim::Scenario& s) { s.RawRelease = R"({"body":")" + std::string(2 << 20, 'a') + R"("})"; },
       "", "decode release: answer larger than 1048576 bytes"},
      {"garbage tag", [](relsim::Scenario& s) { s.Tag = "v9.9.9\n; rm -rf ~"; }, "",
       R"(decode release: tag_name "v9.9.9\n; rm -rf ~" is not a version)"},
      {"no installer for linux", [](relsim::Scenario& s) { s.Assets = {Deb("x", "Setup.exe")}; }, "",
       "release 9.9.9 has no installer for linux"},
  };
  for (const auto& c : cases) {
    relsim::Scenario s;
    s.Assets = {Deb("package")};
    if (c.scenario) c.scenario(s);
    sim_->SetScenario(s);
    // An empty `repo` already means kRepo, so "-" is used to ask for an Updater with no repository
    // configured.
    Updater u(c.repo == "-" ? "" : c.repo.empty() ? kRepo : c.repo, "2.2.0", std::nullopt, Fast());
    auto r = u.Check(base::Context::Background());
    ASSERT_FALSE(r) << c.name;
    EXPECT_PRED2(Glob, r.error().Text(), c.want) << c.name;
    // A failed check must not leave a release behind for Latest() to return.
    EXPECT_FALSE(u.Latest()) << c.name;
  }
}

TEST_F(UpdaterTest, CheckOfASlowOrAbsentServiceFailsWithinItsLimit) {
  relsim::Scenario s;
  // Ten minutes against a limit of 200 ms: the check can only return in good time by giving up on
  // its own.
  s.ReleaseDelayMs = 600'000;  // ended by the simulator's stop
  sim_->SetScenario(s);
  Settings st = Fast();
  st.CheckTimeout = 200ms;
  auto r = Make(st).Check(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), fmt::format(R"(contact update server: Get "{}/repos/{}/releases/latest": context deadline exceeded)",
                                          sim_->URL(), kRepo));
  // The cause has to survive the added text, so that a caller can tell a timeout from a
  // cancellation without reading the message.
  EXPECT_TRUE(r.error().Is(base::DeadlineExceeded()));

  auto canceled = base::Context::WithCancel(base::Context::Background());
  // Canceled before Check is called, so the answer must be Canceled although the simulator would
  // also be too slow.
  canceled.cancel();
  r = Make().Check(canceled.ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::Canceled())) << r.error().Text();

  st.APIBase = "http://127.0.0.1:9";  // the discard port: nothing listens
  r = Make(st).Check(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("contact update server: Get ")) << r.error().Text();
}

TEST_F(UpdaterTest, DownloadVerifiesAndReportsRisingProgress) {
  std::string content(100'000, '\0');
  // As 7 is odd, the values run through all 256 bytes before repeating. The content thus holds
  // zero bytes and line ends, which text handling would damage.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  // How the body arrives in pieces is the network's business: the reports must rise strictly, one per piece
  // at most, and end at 100 when the size is known.
  struct Case {
    std::string name;
    std::function<void(relsim::Scenario&)> scenario;
    bool sized;
  } cases[] = {
      {"announced length, 10 kB pieces", [](relsim::Scenario& s) { s.ChunkSize = 10'000; }, true},
      {"no length: the release's stated size", [](relsim::Scenario& s) {
         s.NoLength = true;
         s.ChunkSize = 25'000;
       }, true},
      {"no length and no stated size: no progress", [](relsim::Scenario& s) {
         s.NoLength = true;
         s.Assets[0].StatedSize = 0;
       }, false},
      {"checksum from SHA256SUMS", [](relsim::Scenario& s) { s.Assets[0].Digest = "none"; }, true},
  };
  for (const auto& c : cases) {
    relsim::Scenario s;
    s.Assets = {Deb(content)};
    c.scenario(s);
    sim_->SetScenario(s);
    Updater u = Make();
    // Check must run after SetScenario: the Release carries the address, stated size and digest
    // that Download works from.
    Release r = Found(u);
    std::vector<int> seen;
    auto path = u.Download(base::Context::Background(), r, [&](int p) { seen.push_back(p); });
    ASSERT_TRUE(path) << c.name << ": " << path.error().Text();
    if (c.sized) {
      ASSERT_FALSE(seen.empty()) << c.name;
      EXPECT_EQ(seen.back(), 100) << c.name;
      // 0 percent is not reported, so the first value is at least 1.
      EXPECT_GE(seen.front(), 1) << c.name;
      for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]) << c.name;
    } else {
      EXPECT_TRUE(seen.empty()) << c.name;
    }
    fs::path p(*path);
    EXPECT_EQ(p.filename(), "quillmark_9.9.9_amd64.deb") << c.name;
    // The file lies in a folder of its own directly under TempDir, which is why cleaning up means
    // removing the parent folder.
    EXPECT_EQ(p.parent_path().parent_path(), dir_ / "tmp") << c.name;
    EXPECT_TRUE(p.parent_path().filename().string().starts_with("kv-printer-update")) << c.name;
    std::ifstream in(p, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Compared as a bool, so a mismatch does not print 100,000 bytes of binary data.
    EXPECT_TRUE(got == content) << c.name;
    // After a success Download leaves the folder in place, and it is up to the user of the file to
    // remove it.
    fs::remove_all(p.parent_path());
  }
}

TEST_F(UpdaterTest, DownloadFailuresLeaveNothingBehind) {
  // The length cases build on these 40,000 bytes. Announcing 50,000 leaves the transfer
  // incomplete, a transfer error; announcing 30,000 ends it early with no such error, and the
  // checksum catches it.
  const std::string content(40'000, 'q');
  struct Case {
    std::string name;
    std::function<void(relsim::Scenario&)> scenario;
    // Alters the Release after Check has returned it, whereas `scenario` alters what the simulator
    // serves.
    std::function<void(Release&)> release;
    std::string want;  // the error text; "*" stands for any run of characters
    size_t downloads;  // installer requests expected: 0 when refused before anything is fetched
  } cases[] = {
      {"checksum mismatch", [](relsim::Scenario& s) { s.Assets[0].Digest = "wrong"; }, {},
       fmt::format("download update: checksum mismatch for quillmark_9.9.9_amd64.deb: expected sha256 {}, got {}",
                   relsim::Sha256Hex(content + "x"), relsim::Sha256Hex(content)), 1},
      {"mismatch in SHA256SUMS", [](relsim::Scenario& s) {
         s.Assets[0].Digest = "none";
         // With no digest on the asset, the list decides. The mismatch shows only once the file
         // has been fetched, hence one download, while a missing checksum is refused with none.
         s.Sums = "wrong";
       }, {}, "download update: checksum mismatch for *", 1},
      {"no checksum at all", [](relsim::Scenario& s) {
         s.Assets[0].Digest = "none";
         s.Sums = "none";
       }, {}, "download update: no SHA-256 checksum published for quillmark_9.9.9_amd64.deb", 0},
      {"SHA256SUMS without the file", [](relsim::Scenario& s) {
         s.Assets[0].Digest = "none";
         s.Assets[0].InSums = false;
       }, {}, "download update: no SHA-256 checksum published for quillmark_9.9.9_amd64.deb", 0},
      {"a digest of another kind", [](relsim::Scenario& s) {
         // A digest that is not SHA-256 counts as no digest, and as there is no list either,
         // nothing is fetched.
         s.Assets[0].Digest = "md5:0123";
         s.Sums = "none";
       }, {}, "download update: no SHA-256 checksum published for quillmark_9.9.9_amd64.deb", 0},
      {"asset name with ../", {}, [](Release& r) { r.AssetName = "../quillmark_9.9.9_amd64.deb"; },
       R"(download update: installer name "../quillmark_9.9.9_amd64.deb" is not a plain file name)", 0},
      {"asset name with a folder", {}, [](Release& r) { r.AssetName = "sub/quillmark_9.9.9_amd64.deb"; },
       R"(download update: installer name "sub/quillmark_9.9.9_amd64.deb" is not a plain file name)", 0},
      {"refused", [](relsim::Scenario& s) { s.AssetStatus = 404; }, {},
       "download update: server returned 404 Not Found", 1},
      {"cut short", [](relsim::Scenario& s) { s.CutAt = 1000; }, {}, "download update: Get *", 1},
      {"length announced too long", [](relsim::Scenario& s) { s.ContentLength = 50'000; }, {},
       "download update: Get *", 1},
      {"length announced too short", [](relsim::Scenario& s) { s.ContentLength = 30'000; }, {},
       "download update: checksum mismatch for *", 1},
      {"longer than the release states", [](relsim::Scenario& s) {
         s.NoLength = true;
         // With no announced length the stated size is the limit, so the body is refused as soon
         // as it passes 1000 bytes.
         s.Assets[0].StatedSize = 1000;
       }, {}, "download update: Get *: more data than the stated 1000 bytes", 1},
  };
  for (const auto& c : cases) {
    relsim::Scenario s;
    s.Assets = {Deb(content)};
    if (c.scenario) c.scenario(s);
    sim_->SetScenario(s);
    Updater u = Make();
    Release r = Found(u);
    // Check accepted a good name; changing it now shows that Download tests the name itself and
    // does not rely on Check.
    if (c.release) c.release(r);
    // Taken just before Download, so the difference covers that call alone.
    size_t before = Downloads();
    std::vector<int> seen;
    auto path = u.Download(base::Context::Background(), r, [&](int p) { seen.push_back(p); });
    // `*path` is evaluated only if the assertion fails, which is when there is a path to show.
    ASSERT_FALSE(path) << c.name << ": downloaded " << *path;
    EXPECT_PRED2(Glob, path.error().Text(), c.want) << c.name;
    EXPECT_EQ(Downloads() - before, c.downloads) << c.name;
    EXPECT_TRUE(TempEmpty()) << c.name;
    // Reports may come before the failure, even 100 when only the checksum is wrong, so just their
    // order and upper bound are fixed.
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]) << c.name;
    if (!seen.empty()) {
      EXPECT_LE(seen.back(), 100) << c.name;
    }
  }
}

TEST_F(UpdaterTest, CancelingOrOverrunningTheLimitRemovesTheFolder) {
  relsim::Scenario s;
  s.Assets = {Deb(std::string(100'000, 'c'))};
  s.ChunkSize = 10'000;
  // The body stops at 30,000 of 100,000 bytes, so progress reaches 30 percent and never 100. Only
  // a cancellation or the time limit can end the transfer.
  s.StallAt = 30'000;
  sim_->SetScenario(s);
  {
    Updater u = Make();
    Release r = Found(u);
    auto ctx = base::Context::WithCancel(base::Context::Background());
    std::vector<int> seen;
    // Cancel once the transfer is under way and its folder exists.
    auto path = u.Download(ctx.ctx, r, [&](int p) {
      seen.push_back(p);
      if (p >= 30) {
        EXPECT_FALSE(TempEmpty());
        // Runs inside the progress callback, so Download is still at work and has to notice the
        // cancellation by itself while no more data comes.
        ctx.cancel();
      }
    });
    ASSERT_FALSE(path);
    EXPECT_TRUE(path.error().Is(base::Canceled())) << path.error().Text();
    EXPECT_TRUE(path.error().Text().starts_with("download update: Get ")) << path.error().Text();
    ASSERT_FALSE(seen.empty());
    EXPECT_GE(seen.back(), 30);
    EXPECT_LT(seen.back(), 100);
    EXPECT_TRUE(TempEmpty());
  }
  {
    Settings st = Fast();
    // The same stalled transfer, now ended by the updater's own limit. The empty callback shows
    // that progress reporting is optional.
    st.DownloadTimeout = 300ms;
    Updater u = Make(st);
    Release r = Found(u);
    auto path = u.Download(base::Context::Background(), r, {});
    ASSERT_FALSE(path);
    EXPECT_TRUE(path.error().Is(base::DeadlineExceeded())) << path.error().Text();
    EXPECT_TRUE(TempEmpty());
  }
}

// Recording stand-ins: each appends one line to the FIFO named by QM_RECORD.
void WriteScript(const fs::path& p, const std::string& body) {
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before it is made executable and run.
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
}

class InstallTest : public UpdaterTest {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    fs::create_directories(dir_ / "bin");
    // After recording, it becomes the command it was given, so apt-get records its own line and
    // its exit status is passed on.
    WriteScript(dir_ / "bin" / "pkexec", "printf 'pkexec %s\\n' \"$*\" >\"$QM_RECORD\"\nexec \"$@\"\n");
    // The exit status comes from QM_APT_STATUS and is 0 when that is unset, which lets a test make
    // the installation fail.
    WriteScript(dir_ / "bin" / "apt-get",
                "printf 'apt-get %s\\n' \"$*\" >\"$QM_RECORD\"\nexit \"${QM_APT_STATUS:-0}\"\n");
    WriteScript(dir_ / "old-agent", "printf 'old-agent %s\\n' \"$*\" >\"$QM_RECORD\"\n");
    WriteScript(dir_ / "new-agent", "printf 'new-agent %s\\n' \"$*\" >\"$QM_RECORD\"\n");
    ASSERT_EQ(::mkfifo((dir_ / "record").c_str(), 0600), 0);
    // Held open for reading and writing, so a writer never blocks and the reader never sees an end.
    fifo_ = ::open((dir_ / "record").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifo_, 0);
    oldPath_ = std::getenv("PATH");
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + oldPath_).c_str(), 1);
    ::setenv("QM_RECORD", (dir_ / "record").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv("QM_RECORD");
    ::unsetenv("QM_APT_STATUS");
    ::close(fifo_);
    // Last, because it deletes the folder that holds the scripts and the FIFO.
    UpdaterTest::TearDown();
  }

  // The next recorded line, waiting up to 20 s.
  std::string NextLine() {
    // One read may bring part of a line or several lines. With "a\nb\n" in the buffer this returns
    // "a" and keeps "b\n" for the next call.
    while (buf_.find('\n') == std::string::npos) {
      pollfd p{fifo_, POLLIN, 0};
      // A timeout or a poll error returns this text instead of blocking, so the caller's
      // comparison fails and shows it.
      if (::poll(&p, 1, 20'000) <= 0) return "(nothing recorded)";
      char chunk[512];
      ssize_t n = ::read(fifo_, chunk, sizeof chunk);
      if (n > 0) buf_.append(chunk, static_cast<size_t>(n));
    }
    std::string line = buf_.substr(0, buf_.find('\n'));
    buf_.erase(0, line.size() + 1);
    return line;
  }

  // Downloads the simulator's package, then installs it from a child process standing in for the agent,
  // which exits only after the install ran: the helper must wait for that before starting an agent.
  void InstallFromChild(const std::string& path, Settings st) {
    // Holds the child back: it waits on the read end until the parent closes the write end.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t child = ::fork();
    if (child == 0) {
      ::close(go[1]);
      Updater u(kRepo, "2.2.0", std::nullopt, st);
      auto r = u.Install(path);
      std::string said = r ? "installer started\n" : "install failed: " + r.error().Text() + "\n";
      // Opening the FIFO for writing alone would wait for a reader; the parent's descriptor
      // already provides one.
      int out = ::open((dir_ / "record").c_str(), O_WRONLY);
      ssize_t ignored = ::write(out, said.data(), said.size());
      char c;
      // Nothing is ever written to the pipe; the read returns at end of input. That needs every
      // copy of the write end closed, which is why the child closes its own copy first.
      ignored = ::read(go[0], &c, 1);  // until the test has seen the install
      said = "old agent exiting\n";
      ignored = ::write(out, said.data(), said.size());
      (void)ignored;
      ::_exit(0);
    }
    ::close(go[0]);
    EXPECT_EQ(NextLine(), "installer started");
    // Root runs apt-get directly, others go through pkexec. The "--" ends the options, so the path
    // is taken as a file whatever it begins with.
    std::string apt = ::geteuid() == 0 ? "apt-get install -y -- " + path : "pkexec apt-get install -y -- " + path;
    EXPECT_EQ(NextLine(), apt);
    if (::geteuid() != 0) {
      EXPECT_EQ(NextLine(), "apt-get install -y -- " + path);
    }
    ::close(go[1]);
    // A helper that did not wait for the old process could have its agent's line turn up here
    // instead.
    EXPECT_EQ(NextLine(), "old agent exiting");
    int status = 0;
    ::waitpid(child, &status, 0);
  }

  int fifo_ = -1;
  // Bytes read from the FIFO but not yet returned; they must outlast a call, since a read can take
  // in later lines.
  std::string buf_;
  std::string oldPath_;
};

TEST_F(InstallTest, InstallsInADetachedHelperThenStartsTheAgentAgain) {
  sim_->SetScenario([&] {
    relsim::Scenario s;
    s.Assets = {Deb("a package")};
    return s;
  }());
  // The failing pass comes second, since QM_APT_STATUS stays set until TearDown.
  for (bool fails : {false, true}) {
    Settings st = Fast();
    // Relaunch names the program started after a failed installation, Installed the one started
    // after a success. Two different scripts make the choice visible in the record.
    st.Relaunch = (dir_ / "old-agent").string();
    st.Installed = (dir_ / "new-agent").string();
    Updater u = Make(st);
    auto path = u.Download(base::Context::Background(), Found(u), {});
    ASSERT_TRUE(path) << path.error().Text();
    if (fails) ::setenv("QM_APT_STATUS", "100", 1);
    InstallFromChild(*path, st);
    EXPECT_EQ(NextLine(), fails ? "old-agent --hidden" : "new-agent --hidden");
    // The helper removed the download folder before starting the agent.
    EXPECT_FALSE(fs::exists(fs::path(*path).parent_path()));
    std::ifstream log(dir_ / "update-install.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(fails ? "update install failed (status 100), starting the old agent again"
                              : "update installed"),
              std::string::npos)
        << text;
    // Removed so that the next pass searches only the text written by its own installation.
    fs::remove(dir_ / "update-install.log");
  }
}

TEST_F(UpdaterTest, InstallRefusesWhatIsNotAPackageFile) {
  Updater u = Make();
  // This file does not exist either, yet the error is about its type: the type is checked before
  // the file is looked up.
  auto r = u.Install((dir_ / "setup.exe").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), fmt::format("unexpected installer type: {}", (dir_ / "setup.exe").string()));
  // The upper-case extension passes the type check, so the error must come from the missing file.
  std::string missing = (dir_ / "quillmark_9.9.9_amd64.DEB").string();
  r = u.Install(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            fmt::format("installer file not found: {} (stat {}: no such file or directory)", missing, missing));
  EXPECT_FALSE(fs::exists(dir_ / "update-install.log"));  // nothing was started
}

}  // namespace
}  // namespace qm::updater
