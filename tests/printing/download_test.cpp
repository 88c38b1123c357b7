// The downloader and the manager's print job against a scripted HTTP server on 127.0.0.1.
#include <gtest/gtest.h>


#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "apperr/apperr.h"
#include "printing/downloader.h"
#include "printing/printing.h"
#include "printing_fakes.h"
#include "support/http_server.h"

using namespace qm;
using namespace qm::printing;
using namespace std::chrono_literals;
using qm::base::Context;
using qm::testsupport::CaptureLog;
using qm::testsupport::HttpReply;
using qm::testsupport::HttpRequest;
using qm::testsupport::HttpServer;

namespace {

// Downloads run against loopback servers that send empty bodies, bad statuses, late answers or
// dropped connections. The outcome is checked from several sides: the returned error, the requests
// the server saw and the records in the captured log. The later tests put a Manager with a fake
// backend on top, so a job runs from download through printing to removal of the file. Where
// leftovers matter, a TempDirFixture is created before the download and must be empty at the end.
// Short pauses and limits keep the retries quick.
constexpr auto kPause = 60ms;

// `retries` is the total number of attempts, not the repeats after the first: 5 means five
// requests with four pauses between them.
Downloader Quick(const CaptureLog& log, int retries = 5) {
  Downloader d(log.Logger());
  d.Retries = retries;
  d.RetryDelay = kPause;
  d.Timeout = 10s;
  return d;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A server that answers from a list of replies in turn and notes when each request arrived.
struct TimedServer {
  explicit TimedServer(std::vector<HttpReply> replies)
      : replies_(std::move(replies)), srv([this](const HttpRequest&) {
          std::lock_guard<std::mutex> g(mu);
          arrivals.push_back(std::chrono::steady_clock::now());
          // The arrival is recorded first, so the first request has size 1 and takes reply 0. Once
          // the list is used up the last reply repeats: with three replies, a fourth request gets
          // index 2 again.
          return replies_[std::min(arrivals.size() - 1, replies_.size() - 1)];
        }) {}
  std::vector<std::chrono::steady_clock::duration> Gaps() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::chrono::steady_clock::duration> out;
    // Starts at 1 because n arrivals have n - 1 gaps; with none or one the result is empty.
    for (size_t i = 1; i < arrivals.size(); ++i) out.push_back(arrivals[i] - arrivals[i - 1]);
    return out;
  }
  std::vector<HttpReply> replies_;
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  // Declared last so that the list, the mutex and the arrivals exist before the server can call
  // the handler, and are destroyed only after the server is gone. Moving it up would let a request
  // touch members that are not alive.
  HttpServer srv;
};

}  // namespace

TEST(Downloader, EmptyBodyIsAskedFiveTimesWithFourPauses) {
  TempDirFixture tmp;
  CaptureLog log;
  TimedServer s({{200, "", {}, ""}});
  auto r = Quick(log).DownloadTemp(Context::Background(), s.srv.URL() + "/label.pdf");
  ASSERT_FALSE(r);
  auto p = apperr::ToPayload(r.error());
  EXPECT_EQ(p.Code, "download_failed");
  EXPECT_EQ(p.Params, (std::map<std::string, std::string>{{"attempts", "5"}}));
  EXPECT_EQ(p.Message, "failed to download file after 5 attempts: downloaded file is empty");
  ASSERT_NE(r.error().Cause(), nullptr);
  EXPECT_EQ(r.error().Cause()->Text(), "downloaded file is empty");

  EXPECT_EQ(s.srv.Requests().size(), 5u);
  auto gaps = s.Gaps();
  ASSERT_EQ(gaps.size(), 4u);
  // Only a lower bound is checked. A gap runs from one arrival to the next and includes the
  // attempt itself, so it can be longer than the pause, above all on a busy machine.
  for (auto g : gaps) EXPECT_GE(g, kPause);

  auto attempts = log.WithMessage("download attempt");
  ASSERT_EQ(attempts.size(), 5u);
  for (size_t i = 0; i < attempts.size(); ++i) {
    EXPECT_EQ(attempts[i].Attrs["attempt"], std::to_string(i + 1));
    EXPECT_EQ(attempts[i].Attrs["of"], "5");
    EXPECT_EQ(attempts[i].Attrs["url"], s.srv.URL() + "/label.pdf");
  }
  auto failed = log.WithMessage("download attempt failed");
  ASSERT_EQ(failed.size(), 5u);
  EXPECT_EQ(failed[4].Level, logging::Level::Warn);
  EXPECT_EQ(failed[4].Attrs["error"], "downloaded file is empty");
  // GoogleTest evaluates the streamed text only when the check fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(tmp.Empty()) << "left behind: " << tmp.Names().front();
}

TEST(Downloader, AnyStatusButOKFailsTheAttempt) {
  // Success codes other than 200 fail too: a 206 carries only part of a document and a 204 carries
  // none. The 503 case has its own reason phrase, which shows that the message repeats what the
  // server sent.
  struct Case {
    HttpReply reply;
    std::string status;
  } cases[] = {
      {{204, "", {}, ""}, "204 No Content"},
      {{206, "", {}, "partial body"}, "206 Partial Content"},
      {{404, "", {}, "not here"}, "404 Not Found"},
      {{503, "Busy Now", {}, ""}, "503 Busy Now"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    TempDirFixture tmp;
    CaptureLog log;
    HttpServer srv(std::vector<HttpReply>{c.reply});
    auto r = Quick(log, 2).DownloadTemp(Context::Background(), srv.URL() + "/x.pdf");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "failed to download file after 2 attempts: unexpected HTTP status: " + c.status);
    EXPECT_EQ(apperr::ToPayload(r.error()).Params.at("attempts"), "2");
    EXPECT_EQ(srv.Requests().size(), 2u);
    EXPECT_TRUE(tmp.Empty());
  }
}

TEST(Downloader, TwoFailuresThenTheDocument) {
  TempDirFixture tmp;
  CaptureLog log;
  const std::string doc = "%PDF-1.4\n" + std::string(200000, 'z') + "\n%%EOF\n";
  // The three replies cover a bad status, a connection that ends without an answer, and the
  // document. The first two must each cost one attempt and one pause.
  TimedServer s({{500, "", {}, "oops"}, {.Drop = true}, {200, "", {{"Content-Type", "application/pdf"}}, doc}});
  auto path = Quick(log).DownloadTemp(Context::Background(), s.srv.URL() + "/doc.pdf?id=7");
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(ReadFile(*path), doc);
  auto name = std::filesystem::path(*path).filename().string();
  EXPECT_EQ(std::filesystem::path(*path).parent_path(), tmp.Path());
  // "kvprinter_" has 10 characters and ".pdf" has 4, so a size above 14 demands at least one
  // character between them to make the name unique.
  EXPECT_TRUE(name.starts_with("kvprinter_") && name.ends_with(".pdf") && name.size() > 14) << name;

  auto reqs = s.srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& q : reqs) {
    EXPECT_EQ(q.Method, "GET");
    EXPECT_EQ(q.Target, "/doc.pdf?id=7");
    EXPECT_EQ(q.Header("User-Agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36");
    EXPECT_EQ(q.Header("Authorization"), "");
    EXPECT_EQ(q.Header("Cookie"), "");
  }
  auto gaps = s.Gaps();
  ASSERT_EQ(gaps.size(), 2u);
  for (auto g : gaps) EXPECT_GE(g, kPause);
  auto warns = log.WithMessage("download attempt failed");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[0].Attrs["error"], "unexpected HTTP status: 500 Internal Server Error");
  EXPECT_EQ(warns[1].Attrs["attempt"], "2");
  // A transport failure names the method and the URL, unlike a bad status, which gives only the
  // status text.
  EXPECT_TRUE(warns[1].Attrs["error"].starts_with("Get \"" + s.srv.URL() + "/doc.pdf?id=7\": ")) << warns[1].Attrs["error"];
  auto done = log.WithMessage("file downloaded");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Attrs["path"], *path);
  // After a success the file belongs to the caller, so the test has to remove it.
  std::filesystem::remove(*path);
}

TEST(Downloader, EachAttemptHasItsTimeLimit) {
  TempDirFixture tmp;
  CaptureLog log;
  HttpServer srv(std::vector<HttpReply>{{.Status = 200, .Body = "late", .Delay = 60s}});
  auto d = Quick(log, 2);
  // The limit applies to each attempt separately: two of 200 ms and one pause of 60 ms come to
  // about 460 ms. The second request seen below shows that the first timeout did not end the whole
  // download.
  d.Timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto r = d.DownloadTemp(Context::Background(), srv.URL() + "/slow.pdf");
  ASSERT_FALSE(r);
  // Far below the server's delay: the limit, not the server, ended both attempts.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(apperr::CodeOf(r.error()), "download_failed");
  EXPECT_TRUE(r.error().Cause()->Is(base::DeadlineExceeded())) << r.error().Text();
  EXPECT_EQ(srv.Requests().size(), 2u);
  EXPECT_TRUE(tmp.Empty());
}

TEST(Downloader, CanceledContextStopsTheAttempts) {
  TempDirFixture tmp;
  CaptureLog log;
  HttpServer srv(std::vector<HttpReply>{{500, "", {}, ""}});
  auto d = Quick(log);
  // With an hour between attempts, the test can only end soon if the cancel also breaks off the
  // pause. The cancel comes after the first request, so "attempts" reports the 1 that was made,
  // not the 5 allowed.
  d.RetryDelay = 1h;
  auto c = Context::WithCancel(Context::Background());
  std::thread canceler([&] {
    srv.WaitRequests(1, 30s);
    c.cancel();
  });
  auto r = d.DownloadTemp(c.ctx, srv.URL() + "/x.pdf");
  // The thread has to be joined before an ASSERT may leave the test, since its destructor would
  // otherwise end the program.
  canceler.join();
  ASSERT_FALSE(r);
  auto p = apperr::ToPayload(r.error());
  EXPECT_EQ(p.Code, "download_failed");
  EXPECT_EQ(p.Params.at("attempts"), "1");
  EXPECT_TRUE(r.error().Is(base::Canceled()));
  EXPECT_EQ(srv.Requests().size(), 1u);
  EXPECT_TRUE(tmp.Empty());
}

TEST(Downloader, FileAndRequestErrorsOfAnAttempt) {
  CaptureLog log;
  HttpServer srv(std::vector<HttpReply>{{200, "", {}, "%PDF-1.4 body"}});
  auto d = Quick(log, 1);

  auto unwritable = d.Download(Context::Background(), srv.URL() + "/x.pdf", "/nonexistent-qm-dir/x.pdf");
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().Text(),
            "failed to download file after 1 attempts: open /nonexistent-qm-dir/x.pdf: No such file or directory");

  // The target folder is missing here as well, yet the error names the request: an unsupported
  // scheme is reported ahead of the file.
  auto badURL = d.Download(Context::Background(), "ftp://127.0.0.1:1/x.pdf", "/nonexistent-qm-dir/y.pdf");
  ASSERT_FALSE(badURL);
  EXPECT_EQ(apperr::CodeOf(badURL.error()), "download_failed");
  EXPECT_TRUE(badURL.error().Cause()->Text().starts_with("Get \"ftp://127.0.0.1:1/x.pdf\": ")) << badURL.error().Text();
}

TEST(Downloader, CreateTempFailureMakesNoAttempt) {
  TempDirFixture tmp;
  std::string missing = tmp.Missing();
  CaptureLog log;
  HttpServer srv(std::vector<HttpReply>{{200, "", {}, "doc"}});
  auto r = Quick(log).DownloadTemp(Context::Background(), srv.URL() + "/x.pdf");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "create temp file: createtemp " + missing + "/kvprinter_*.pdf: No such file or directory");
  // The error carries no code, because "download_failed" stands for attempts that were made and
  // here the server was not asked at all.
  EXPECT_EQ(apperr::CodeOf(r.error()), "");
  EXPECT_TRUE(srv.Requests().empty());
}

class PrintJob : public ::testing::Test {
 protected:
  Manager Make() {
    // Each call builds a new manager on the same backend and log, so records and calls add up over
    // a test that calls Make more than once.
    return Manager(backend, [] { return std::vector<Slot>{{"Factura Printer", "HP"}, {"Label Printer", "Zebra"}}; },
                   Quick(log, 2), log.Logger());
  }
  TempDirFixture tmp;
  CaptureLog log;
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
};

TEST_F(PrintJob, DownloadsPrintsAtA6AndRemovesTheFile) {
  HttpServer srv(std::vector<HttpReply>{{200, "", {}, "%PDF-1.4 label"}});
  ASSERT_TRUE(Make().DownloadAndPrint(Context::Background(), srv.URL() + "/l.pdf", "label"));
  auto calls = backend->Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The file is already gone when DownloadAndPrint returns, so its content can only be checked
  // through what the fake backend kept during the call.
  EXPECT_EQ(calls[0].content, "%PDF-1.4 label");
  EXPECT_EQ(calls[0].opts.PrinterName, "Zebra");
  EXPECT_EQ(calls[0].opts.PaperSize, "A6");
  EXPECT_FALSE(calls[0].opts.Landscape);
  EXPECT_TRUE(tmp.Empty());
  auto start = log.WithMessage("starting print job");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].Attrs["url"], srv.URL() + "/l.pdf");
  EXPECT_EQ(start[0].Attrs["label"], "label");
  EXPECT_EQ(start[0].Attrs["printer"], "Zebra");
  EXPECT_EQ(log.WithMessage("print job completed").size(), 1u);
}

TEST_F(PrintJob, PrintErrorsGetACodeAndTheFileGoesAllTheSame) {
  HttpServer srv(std::vector<HttpReply>{{200, "", {}, "%PDF-1.4 label"}});
  const base::Error plain("device busy");
  // An error that already has a code passes through unchanged, while the plain one gets
  // print_failed and a text that names the printer.
  const base::Error missing = apperr::Error(apperr::PrinterMissing, "printer \"Zebra\" is not installed").With("printer", "Zebra");
  struct Case {
    base::Error err;
    std::string code, text;
  } cases[] = {
      {plain, "print_failed", "printing on \"Zebra\" failed: device busy"},
      {missing, "printer_missing", "printer \"Zebra\" is not installed"},
  };
  for (const auto& c : cases) {
    backend->failWith = c.err;
    auto r = Make().DownloadAndPrint(Context::Background(), srv.URL() + "/l.pdf", "Label Printer");
    ASSERT_FALSE(r);
    EXPECT_EQ(apperr::CodeOf(r.error()), c.code);
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_TRUE(tmp.Empty());
  }
  EXPECT_TRUE(log.WithMessage("print job completed").empty());
}

TEST_F(PrintJob, FailedDownloadPrintsNothingAndLeavesNothing) {
  HttpServer srv(std::vector<HttpReply>{{404, "", {}, ""}});
  auto r = Make().DownloadAndPrint(Context::Background(), srv.URL() + "/gone.pdf", "Label Printer");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to download file after 2 attempts: unexpected HTTP status: 404 Not Found");
  EXPECT_TRUE(backend->Calls().empty());
  EXPECT_TRUE(tmp.Empty());
}

TEST_F(PrintJob, ConcurrentJobsEachUseTheirOwnFile) {
  // The body repeats the requested path, so each job has its own content, from "/doc0" to "/doc7",
  // and a mixed-up file would show.
  HttpServer srv([](const HttpRequest& q) { return HttpReply{200, "", {}, "%PDF-1.4 " + q.Target}; });
  auto m = Make();
  constexpr int kJobs = 8;
  std::vector<std::thread> jobs;
  // Ints rather than bools: vector<bool> packs its elements into shared words, so threads writing
  // neighbouring entries would race.
  std::vector<int> ok(kJobs, 0);
  for (int i = 0; i < kJobs; ++i) {
    // `i` is captured by value because the loop goes on changing it while the thread runs.
    jobs.emplace_back([&, i] {
      ok[i] = m.DownloadAndPrint(Context::Background(), srv.URL() + "/doc" + std::to_string(i), "Label Printer") ? 1 : 0;
    });
  }
  for (auto& j : jobs) j.join();
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(ok[i], 1) << "job " << i;
  auto calls = backend->Calls();
  ASSERT_EQ(calls.size(), static_cast<size_t>(kJobs));
  std::set<std::string> contents, paths;
  for (const auto& c : calls) {
    contents.insert(c.content);
    paths.insert(c.opts.PDFPath);
  }
  // Sets drop duplicates, so eight contents and eight paths from eight calls mean that no two jobs
  // shared a file.
  EXPECT_EQ(contents.size(), static_cast<size_t>(kJobs));
  EXPECT_EQ(paths.size(), static_cast<size_t>(kJobs));
  EXPECT_TRUE(tmp.Empty());
}
