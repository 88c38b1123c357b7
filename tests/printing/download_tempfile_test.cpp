// The temporary file of a download in the shared temporary folder: made once, exclusively, and kept open
// across attempts, so that no one sharing the folder can slip a file or link in under its name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "printing/downloader.h"
#include "printing_fakes.h"
#include "support/http_server.h"

using namespace qm;
using namespace qm::printing;
using qm::testsupport::CaptureLog;
using qm::testsupport::HttpReply;
using qm::testsupport::HttpRequest;
using qm::testsupport::HttpServer;

namespace {

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(Downloader, KeepsItsTemporaryFileAcrossAttempts) {
  TempDirFixture tmp;
  std::filesystem::path victim = tmp.Path() / "victim.txt";
  std::ofstream(victim) << "someone else's file";
  const std::string doc = "%PDF-1.4 short";

  std::mutex mu;
  int requests = 0;
  std::string tempName;
  bool planted = false;
  HttpServer srv([&](const HttpRequest&) {
    std::lock_guard<std::mutex> g(mu);
    if (++requests == 1) {
      for (const auto& name : tmp.Names()) {
        if (name.starts_with("kvprinter_")) tempName = (tmp.Path() / name).string();
      }
      // Part of a longer body, then the connection ends: the attempt fails with data in the file.
      return HttpReply{200, "", {{"Content-Length", "4096"}}, std::string(1000, 'x')};
    }
    // Someone sharing the folder puts a link to their file where the temporary file's name is.
    planted = ::symlink(victim.c_str(), tempName.c_str()) == 0;
    return HttpReply{200, "", {}, doc};
  });

  CaptureLog log;
  Downloader d(log.Logger());
  d.Retries = 2;
  d.RetryDelay = std::chrono::milliseconds(1);
  auto path = d.DownloadTemp(base::Context::Background(), srv.URL() + "/x.pdf");
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(requests, 2);
  EXPECT_FALSE(planted);
  EXPECT_EQ(Slurp(victim), "someone else's file");
  EXPECT_EQ(*path, tempName);
  EXPECT_FALSE(std::filesystem::is_symlink(*path));
  EXPECT_EQ(Slurp(*path), doc);  // the first attempt's bytes are gone
  std::filesystem::remove(*path);
}
