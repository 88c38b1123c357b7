// The CUPS backend and the print manager against the real scheduler and its cups-pdf queue (scripts/cups-up
// starts both; QM_CUPS_QUEUE names the queue, "QM_PDF" by default). cups-pdf writes each job as a PDF into
// $HOME/PDF, named after the job's id.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "apperr/apperr.h"
#include "printing/backend_cups.h"
#include "printing/printing.h"
#include "printing/testpage.h"
#include "printing_fakes.h"
#include "support/http_server.h"
#include "support/process.h"
#include "support/refusing_port.h"

using namespace qm;
using namespace qm::printing;
using namespace std::chrono_literals;
using qm::base::Context;
using qm::testsupport::CaptureLog;
using qm::testsupport::HttpReply;
using qm::testsupport::HttpServer;
using qm::testsupport::Process;
using qm::testsupport::RefusingPort;

namespace {

// These tests submit real jobs and follow them from the backend's log to the PDF that comes out.
// The submission record in the captured log gives the job id, the id gives the output file's name,
// and pdfinfo and pdftotext then show the page size and text. The fixture stops a test early when
// the scheduler or the queue is absent. The remaining tests need no scheduler: they point the
// backend at a refusing port, a socket path that does not exist or a silent HTTP server, and check
// error codes, messages and time bounds.
std::string Queue() {
  const char* q = std::getenv("QM_CUPS_QUEUE");
  return q != nullptr && *q != '\0' ? q : "QM_PDF";
}

std::filesystem::path OutputDir() {
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/root") / "PDF";
}

// Waits until cups-pdf has written the output of job `id`: a file ending in "job_<id>.pdf", completely
// written (closed) or moved into place.
std::optional<std::filesystem::path> WaitForJobOutput(int id, std::chrono::seconds within) {
  // The "job_" part keeps ids apart: for job 2 the suffix is "job_2.pdf", which "job_12.pdf" does
  // not end with.
  const std::string suffix = "job_" + std::to_string(id) + ".pdf";
  const auto dir = OutputDir();
  // inotify can only watch a path that exists, so the folder has to be there before the watch is
  // added.
  std::filesystem::create_directories(dir);
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return std::nullopt;
  ::inotify_add_watch(fd, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
  auto find = [&]() -> std::optional<std::filesystem::path> {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().filename().string().ends_with(suffix)) return e.path();
    }
    return std::nullopt;
  };
  // A file that exists already when the watch starts may still be open for writing: wait for its close.
  std::optional<std::filesystem::path> found;
  auto deadline = std::chrono::steady_clock::now() + within;
  // The time left is worked out anew in each round, so events for other files do not extend the
  // deadline. It is clamped at 0 because poll takes a negative timeout as "wait without limit".
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) break;
    alignas(inotify_event) char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // One read may return several events, each followed by ev->len bytes of name, so the offset
    // advances by the header and the name together. A failed read gives n = -1 and the loop is
    // skipped.
    for (ssize_t off = 0; off < n;) {
      auto* ev = reinterpret_cast<inotify_event*>(buf + off);
      if (ev->len > 0 && std::string(ev->name).ends_with(suffix)) found = dir / ev->name;
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
    if (found) break;
  }
  ::close(fd);
  // A file finished before the watch began raises no event, so it is found here by a scan of the
  // folder, once the wait has run out.
  if (!found) found = find();
  return found;
}

struct ToolRun {
  int status;
  std::string output;
};

// Runs a program to its end. Process::Wait can return before the last output lines are read; a line wait
// that never matches ends when both streams are closed.
ToolRun Run(const std::string& path, const std::vector<std::string>& args) {
  Process p(path, args);
  auto st = p.Wait(60s);
  p.WaitLine([](const std::string&) { return false; }, 60s);
  // A program without an exit status is reported as -1, so a caller's comparison with 0 fails
  // instead of passing by accident.
  return {st.value_or(-1), p.Output()};
}

// The page size pdfinfo reports, in points.
std::optional<std::pair<double, double>> PageSize(const std::string& pdfinfo) {
  std::smatch m;
  // A line such as "Page size: 298 x 420 pts" yields the pair (298, 420). Output without such a
  // line yields nullopt, which the caller treats as a failure.
  static const std::regex re(R"(Page size:\s+([0-9.]+) x ([0-9.]+) pts)");
  if (!std::regex_search(pdfinfo, m, re)) return std::nullopt;
  return std::make_pair(std::stod(m[1]), std::stod(m[2]));
}

// Checks that the job's output is one A6 page showing `text`, and removes it.
void ExpectA6Output(int jobId, const std::string& text) {
  auto out = WaitForJobOutput(jobId, 90s);
  // A failed ASSERT leaves only this helper, not the test that called it. Both callers make this
  // their last step, so nothing after it relies on the output. The file then stays in the folder,
  // as the removal is at the end.
  ASSERT_TRUE(out) << "no output of job " << jobId << " in " << OutputDir();
  auto info = Run("/usr/bin/pdfinfo", {out->string()});
  EXPECT_EQ(info.status, 0) << info.output;
  EXPECT_TRUE(std::regex_search(info.output, std::regex(R"(Pages:\s+1\n)"))) << info.output;
  auto size = PageSize(info.output);
  ASSERT_TRUE(size) << info.output;
  // A6 is 105 x 148 mm = 297.638 x 419.528 pt; cups-pdf writes whole points. A5 or A4 would be far off.
  EXPECT_NEAR(size->first, 297.638, 1.0) << info.output;
  // The tolerance of 1 pt accepts 298 x 420. The order counts as well: a page reported as 420 x
  // 298 fails both checks.
  EXPECT_NEAR(size->second, 419.528, 1.0) << info.output;
  // The "-" sends the text to standard output, where Run collects it, so no second file is left to
  // remove.
  auto txt = Run("/usr/bin/pdftotext", {out->string(), "-"});
  EXPECT_NE(txt.output.find(text), std::string::npos) << txt.output;
  std::filesystem::remove(*out);
}

// Returns 0 unless exactly one submission finished. CUPS numbers jobs from 1, so callers assert an
// id above 0 before they look for output.
int JobIdFromLog(const CaptureLog& log) {
  auto done = log.WithMessage("CUPS submission finished");
  if (done.size() != 1) return 0;
  return std::stoi(done[0].Attrs["jobId"]);
}

class Cups : public ::testing::Test {
 protected:
  void SetUp() override {
    // Uses a log of its own, so the records of this check do not count in tests that expect an
    // exact number in `log`. A fatal failure in SetUp makes GoogleTest skip the test body.
    auto list = NewCupsBackend(CaptureLog().Logger())->List(Context::Background());
    ASSERT_TRUE(list) << list.error().Text() << " (start the scheduler and the queue with scripts/cups-up)";
    bool found = false;
    for (const auto& p : *list) found = found || p.Name == Queue();
    ASSERT_TRUE(found) << "queue " << Queue() << " missing (scripts/cups-up adds it)";
  }
  TempDirFixture tmp;
  CaptureLog log;
};

}  // namespace

TEST_F(Cups, ListAndDetailsShowTheDefaultDestination) {
  // The user's default destination (LPDEST) is what libcups marks as default; set it for this process only.
  std::optional<std::string> saved;
  // Copied into a string because the setenv below may invalidate the pointer that getenv returned.
  if (const char* v = std::getenv("LPDEST")) saved = v;
  ::setenv("LPDEST", Queue().c_str(), 1);
  auto backend = NewCupsBackend(log.Logger());
  auto list = backend->List(Context::Background());
  auto details = backend->Details(Context::Background());
  // Restored before the first ASSERT: a failed one returns from the test and would leave LPDEST
  // changed for the tests that run later in this process.
  if (saved) {
    ::setenv("LPDEST", saved->c_str(), 1);
  } else {
    ::unsetenv("LPDEST");
  }

  ASSERT_TRUE(list) << list.error().Text();
  int defaults = 0;
  for (const auto& p : *list) {
    defaults += p.IsDefault ? 1 : 0;
    EXPECT_EQ(p.IsDefault, p.Name == Queue()) << p.Name;
    EXPECT_EQ(p.Name.find('/'), std::string::npos) << "an instance is listed as a printer: " << p.Name;
  }
  // The loop alone would also pass on a list without the queue. Together with this count it proves
  // that the queue is listed exactly once and is the only default.
  EXPECT_EQ(defaults, 1);
  EXPECT_EQ(backend->Name(), "CUPS");
  EXPECT_EQ(details["systemDefaultPrinter"], Queue());
  EXPECT_FALSE(details["cupsScheduler"].empty());
  EXPECT_NE(details["cupsScheduler"], std::string(kNotFound));
  EXPECT_EQ(details.count("cupsError"), 0u);
}

TEST_F(Cups, TestPageOnASlotComesOutAsA6) {
  // The short label "label" has to select the second slot. The first has no printer name, so a
  // wrong match would show in the "printer" attribute checked below.
  auto m = NewManager([] { return std::vector<Slot>{{"Factura Printer", ""}, {"Label Printer", Queue()}}; },
                      log.Logger());
  EXPECT_EQ(m.BackendName(), "CUPS");
  auto r = m.PrintTestPage(Context::Background(), "label");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(tmp.Empty()) << "test page file left behind";

  auto submitted = log.WithMessage("submitting print job");
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(submitted[0].Attrs["component"], "printing");
  EXPECT_EQ(submitted[0].Attrs["printer"], Queue());
  EXPECT_EQ(submitted[0].Attrs["options"], "media=A6 print-scaling=none fit-to-page=false");
  EXPECT_TRUE(submitted[0].Attrs["title"].starts_with("kvprinter_test_")) << submitted[0].Attrs["title"];
  // The job title is the temporary file's name without its folder, so the job can be traced back
  // to the file it came from.
  EXPECT_EQ(std::filesystem::path(submitted[0].Attrs["file"]).filename(), submitted[0].Attrs["title"]);
  int job = JobIdFromLog(log);
  ASSERT_GT(job, 0);
  ExpectA6Output(job, "Printer: " + Queue());
}

TEST_F(Cups, DownloadedDocumentPrintsOnA6) {
  // The text "downloaded label" exists only in the served document, so finding it in the output
  // shows that the downloaded bytes were printed.
  HttpServer srv(std::vector<HttpReply>{{200, "", {}, buildTestPagePDF("downloaded label", std::chrono::system_clock::now())}});
  auto m = NewManager([] { return std::vector<Slot>{{"Label Printer", Queue()}}; }, log.Logger());
  auto r = m.DownloadAndPrint(Context::Background(), srv.URL() + "/label.pdf", "Label Printer");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(tmp.Empty()) << "downloaded file left behind";
  EXPECT_EQ(log.WithMessage("print job completed").size(), 1u);
  int job = JobIdFromLog(log);
  ASSERT_GT(job, 0);
  ExpectA6Output(job, "Printer: downloaded label");
}

TEST_F(Cups, PrinterNameDifferingOnlyInCaseIsMissing) {
  std::string other = Queue();
  // Flips the case of each letter: "QM_PDF" becomes "qm_pdf". A queue name without letters would
  // come out unchanged, which the ASSERT below catches.
  for (auto& c : other) c = static_cast<char>(std::islower(static_cast<unsigned char>(c)) ? std::toupper(c) : std::tolower(c));
  ASSERT_NE(other, Queue());
  // The file does not exist either, so getting printer_missing also shows that the printer name is
  // judged before the file.
  auto r = NewCupsBackend(log.Logger())->Print(Context::Background(), Options{"/nonexistent.pdf", other, "", false});
  ASSERT_FALSE(r);
  auto p = apperr::ToPayload(r.error());
  EXPECT_EQ(p.Code, "printer_missing");
  EXPECT_EQ(p.Params.at("printer"), other);
  const std::string& available = p.Params.at("available");
  // Separators are added at both ends so that only a whole entry matches: ", QM_PDF, " is found in
  // ", QM_PDF, Other, " but not in ", QM_PDF2, ".
  EXPECT_NE((", " + available + ", ").find(", " + Queue() + ", "), std::string::npos) << available;
  EXPECT_EQ(p.Message, "printer \"" + other + "\" is not installed on this system (available: " + available + ")");
  auto logged = log.WithMessage("configured printer is not present on this system");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Level, logging::Level::Error);
  EXPECT_EQ(logged[0].Attrs["configured"], other);
  EXPECT_NE(logged[0].Attrs["available"].find(Queue()), std::string::npos);
  EXPECT_TRUE(log.WithMessage("submitting print job").empty());
}

TEST_F(Cups, FileThatCannotBeReadIsNotPrinted) {
  // The queue is real and only the file is missing, so the error comes from the submission itself
  // and not from the check of the printer name.
  auto r = NewCupsBackend(log.Logger())
               ->Print(Context::Background(), Options{(tmp.Path() / "absent.pdf").string(), Queue(), "A6", false});
  ASSERT_FALSE(r);
  auto p = apperr::ToPayload(r.error());
  EXPECT_EQ(p.Code, "print_failed");
  EXPECT_EQ(p.Params, (std::map<std::string, std::string>{{"printer", Queue()}}));
  EXPECT_TRUE(p.Message.starts_with("CUPS did not accept the job: ")) << p.Message;
}

TEST(CupsUnreachable, SchedulerThatCannotBeReachedIsTheMissingBackend) {
  RefusingPort port;
  // One case is a TCP address that refuses connections, the other a path, which libcups takes as a
  // domain socket. Both must lead to the same error code.
  struct Case {
    std::string server, shown;
  } cases[] = {
      {port.Address(), port.Address()},
      {"/nonexistent/cups.sock", "/nonexistent/cups.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    CaptureLog log;
    auto backend = NewCupsBackend(log.Logger(), {.Server = c.server});
    const std::string prefix = "CUPS scheduler not reachable at " + c.shown + ": ";

    auto r = backend->Print(Context::Background(), Options{"/tmp/x.pdf", "QM_PDF", "", false});
    ASSERT_FALSE(r);
    auto p = apperr::ToPayload(r.error());
    EXPECT_EQ(p.Code, "print_backend_missing");
    EXPECT_EQ(p.Params, (std::map<std::string, std::string>{{"searched", c.shown}}));
    EXPECT_TRUE(p.Message.starts_with(prefix)) << p.Message;
    // The prefix ends in ": ", so a longer message means that some reason follows it.
    EXPECT_GT(p.Message.size(), prefix.size()) << "no reason given";
    auto logged = log.WithMessage("CUPS scheduler not reachable");
    // Counted before List and Details run on the same backend and log, so the single record
    // belongs to Print.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].Level, logging::Level::Error);
    EXPECT_EQ(logged[0].Attrs["server"], c.shown);

    auto list = backend->List(Context::Background());
    ASSERT_FALSE(list);
    EXPECT_TRUE(list.error().Text().starts_with("enumerate printers: " + prefix)) << list.error().Text();

    auto details = backend->Details(Context::Background());
    EXPECT_EQ(details["cupsScheduler"], "NOT FOUND — printing cannot work");
    EXPECT_TRUE(details["cupsError"].starts_with(prefix)) << details["cupsError"];
    // With no scheduler to ask, the default printer is left out of the details altogether, not
    // shown as an empty value.
    EXPECT_EQ(details.count("systemDefaultPrinter"), 0u);
  }
}

TEST(CupsUnreachable, ManagerReportsTheMissingBackendUnchanged) {
  RefusingPort port;
  CaptureLog log;
  auto backend = NewCupsBackend(log.Logger(), {.Server = port.Address()});
  Manager m(backend, [] { return std::vector<Slot>{{"Label Printer", "QM_PDF"}}; }, Downloader(log.Logger()),
            log.Logger());
  TempDirFixture tmp;
  auto r = m.PrintTestPage(Context::Background(), "Label Printer");
  ASSERT_FALSE(r);
  // Printing passes the backend's own code through, while listing below gets the manager's code
  // and keeps the backend's text nested behind "failed to list printers: ".
  EXPECT_EQ(apperr::CodeOf(r.error()), "print_backend_missing");
  auto list = m.Printers(Context::Background());
  ASSERT_FALSE(list);
  EXPECT_EQ(apperr::CodeOf(list.error()), "printers_list_failed");
  EXPECT_TRUE(list.error().Text().starts_with("failed to list printers: enumerate printers: CUPS scheduler not reachable"));
  EXPECT_TRUE(tmp.Empty());
}

// A "scheduler" that takes requests and never answers.
TEST(CupsSilent, SubmissionIsBoundedAndCancellable) {
  // The delay has to stay well above the 30 s bounds below, otherwise a late answer could end a
  // call and look like a working limit or cancel.
  HttpServer silent(std::vector<HttpReply>{{.Status = 200, .Delay = 120s}});
  TempDirFixture tmp;
  const std::string pdf = (tmp.Path() / "label.pdf").string();
  {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before Print opens it.
    std::ofstream(pdf) << buildTestPagePDF("silent", std::chrono::system_clock::now());
  }

  {
    SCOPED_TRACE("own limit");
    CaptureLog log;
    auto backend = NewCupsBackend(log.Logger(), {.Server = "127.0.0.1:" + std::to_string(silent.Port()),
                                                 .SubmitLimit = 300ms});
    auto start = std::chrono::steady_clock::now();
    auto r = backend->Print(Context::Background(), Options{pdf, "QM_PDF", "", false});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // far below the server's silence
    ASSERT_FALSE(r);
    auto p = apperr::ToPayload(r.error());
    EXPECT_EQ(p.Code, "print_failed");
    EXPECT_EQ(p.Message, "CUPS did not accept the job within 300ms");
    EXPECT_EQ(p.Params, (std::map<std::string, std::string>{{"printer", "QM_PDF"}}));
    // The printer list could not be read in time: printing was allowed to go ahead.
    EXPECT_EQ(log.WithMessage("could not verify the printer name").size(), 1u);
    auto timedOut = log.WithMessage("CUPS submission timed out");
    ASSERT_EQ(timedOut.size(), 1u);
    EXPECT_EQ(timedOut[0].Level, logging::Level::Error);
  }
  {
    SCOPED_TRACE("caller cancels");
    CaptureLog log;
    auto backend = NewCupsBackend(log.Logger(), {.Server = "127.0.0.1:" + std::to_string(silent.Port())});
    auto c = Context::WithCancel(Context::Background());
    // The first block has already left requests on this server, so the canceler waits for one more
    // than the count taken here. That way the cancel arrives once this Print has a request
    // pending. If none comes, the cancel still follows after 30 s and the call can end.
    size_t before = silent.Requests().size();
    std::thread canceler([&] {
      silent.WaitRequests(before + 1, 30s);
      c.cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = backend->Print(c.ctx, Options{pdf, "QM_PDF", "", false});
    // Joined before any ASSERT can return, because destroying a thread that is still joinable
    // terminates the whole program.
    canceler.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    ASSERT_FALSE(r);
    EXPECT_EQ(apperr::CodeOf(r.error()), "print_failed");
    EXPECT_EQ(r.error().Text(), "print job submission stopped: context canceled");
    EXPECT_TRUE(r.error().Is(base::Canceled()));
    // A cancel by the caller and the backend's own limit are kept apart: only the limit is logged
    // as a timeout.
    EXPECT_TRUE(log.WithMessage("CUPS submission timed out").empty());
  }
}
