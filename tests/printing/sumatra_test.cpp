// The Windows print backend against a stand-in SumatraPDF.exe that records its arguments and exits, hangs or
// writes to its streams on command (see sumatra_standin.cpp). Runs under Wine.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "apperr/apperr.h"
#include "base/paths.h"
#include "base/win.h"
#include "capture_log.h"
#include "printing/backend_sumatra.h"
#include "support/record_wait_windows.h"

using namespace qm;
using namespace qm::printing;
using base::Context;
namespace fs = std::filesystem;

namespace {

// The build writes Unix paths; Wine shows the Unix root as drive Z:.
std::string WinPath(std::string unix) {
  // Expects an absolute Unix path: "/build/x.exe" becomes "Z:\build\x.exe".
  for (auto& c : unix) c = c == '/' ? '\\' : c;
  return "Z:" + unix;
}

const std::string kStandin = WinPath(QM_STANDIN_PATH);

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  std::wstring w = base::win::Widen(name);
  if (value) {
    ::SetEnvironmentVariableW(w.c_str(), base::win::Widen(*value).c_str());
  } else {
    ::SetEnvironmentVariableW(w.c_str(), nullptr);
  }
}

// Binary mode keeps line ends and control bytes as they are, so recorded files can be compared
// exactly. A file that cannot be opened reads as empty.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A folder of its own for each test, named with Polish letters as user folders often are.
class SumatraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::temp_directory_path() / base::FsPath(std::string("qm-sumatra ") + info->name() + " zażółć");
    // A run that was cut off may have left its folder behind, and old call files in it would be
    // counted as calls of this test.
    fs::remove_all(root_);
    fs::create_directories(root_ / "record");
    fs::create_directories(root_ / "empty");
    // The blanks, Polish letters and double quotes in this name make every successful print a test
    // of argument quoting as well.
    pdf_ = root_ / base::FsPath("etykieta gęś \"1\".pdf");
    // The bytes are not valid text on purpose, so any conversion on the way would show. The
    // temporary stream closes at the end of the statement, before anything reads the file.
    std::ofstream(pdf_, std::ios::binary) << "%PDF-1.4\n% label bytes \x01\x02\xff\n%%EOF\n";
    // Nothing from the machine: the stand-in is found only where a test puts it.
    SetEnv("PATH", Root("empty"));
    SetEnv("ProgramFiles", std::nullopt);
    SetEnv("ProgramFiles(x86)", std::nullopt);
    SetEnv("LOCALAPPDATA", std::nullopt);
    // The environment outlives a single test, so a hang or an exit code asked for by an earlier
    // one has to be cleared here.
    for (const char* v : {"QM_STANDIN_STDOUT", "QM_STANDIN_STDERR", "QM_STANDIN_EXIT", "QM_STANDIN_HANG"}) {
      SetEnv(v, std::nullopt);
    }
    SetEnv("QM_STANDIN_RECORD", Root("record"));
  }
  void TearDown() override {
    // With an error code the removal does not throw, so a file that is still held open cannot fail
    // a test that has passed.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string Root(const std::string& sub = "") const {
    return base::PathText(sub.empty() ? root_ : root_ / base::FsPath(sub));
  }
  // Puts the stand-in at <root>/<sub>/SumatraPDF.exe.
  std::string Install(const std::string& sub) const {
    fs::path dir = root_ / base::FsPath(sub);
    fs::create_directories(dir);
    // Overwriting lets a test install into the same folder more than once.
    fs::copy_file(base::FsPath(kStandin), dir / "SumatraPDF.exe", fs::copy_options::overwrite_existing);
    return base::PathText(dir / "SumatraPDF.exe");
  }
  // Builds a new backend on each call. It looks in the "agent" folder, which stays missing until a
  // test installs something there, and it takes the given names for the installed printers instead
  // of asking the spooler.
  std::shared_ptr<Backend> Backend(std::vector<std::string> printers = {"Zebra ZD420", "HP LaserJet"},
                                   std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    SumatraSettings s;
    s.ExeFolder = Root("agent");
    s.Limit = limit;
    s.PrinterNames = [printers] { return base::Result<std::vector<std::string>>(printers); };
    return NewSumatraBackend(log_.Logger(), s);
  }
  Options Opts(std::string printer = "Zebra ZD420", std::string paper = "") const {
    return Options{base::PathText(pdf_), std::move(printer), std::move(paper), false};
  }
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    for (int i = 1; fs::exists(root_ / "record" / ("call-" + std::to_string(i) + ".args")); ++i) {
      out.push_back(ReadAll(root_ / "record" / ("call-" + std::to_string(i) + ".args")));
    }
    return out;
  }

  fs::path root_, pdf_;
  // Shared by all the backends a test builds, so lines add up over a test; checks inside loops
  // therefore look at the last matching line.
  testsupport::CaptureLog log_;
};

TEST_F(SumatraTest, NameAndDetails) {
  auto b = Backend();
  EXPECT_EQ(b->Name(), "Windows SumatraPDF");
  auto missing = b->Details(Context::Background());
  EXPECT_EQ(missing["sumatraPDF"], kNotFound);
  EXPECT_NE(missing["sumatraError"].find("SumatraPDF.exe not found (searched: "), std::string::npos);

  // The same backend object finds the program now, so the earlier failure was not remembered.
  std::string path = Install("agent");
  auto found = b->Details(Context::Background());
  EXPECT_EQ(found["sumatraPDF"], path);
  EXPECT_FALSE(found.contains("sumatraError"));
}

TEST_F(SumatraTest, SearchOrderAndWhatWasSearched) {
  SetEnv("ProgramFiles", Root("pf"));
  SetEnv("LOCALAPPDATA", Root("la"));
  // The agent's folder holds the program directly; the other two places are expected to have a
  // SumatraPDF folder in between.
  const std::string agentCand = Root("agent") + "\\SumatraPDF.exe";
  const std::string pfCand = Root("pf") + "\\SumatraPDF\\SumatraPDF.exe";
  const std::string laCand = Root("la") + "\\SumatraPDF\\SumatraPDF.exe";

  // Nowhere, ProgramFiles(x86) unset: the agent's folder, ProgramFiles, LOCALAPPDATA, in that order.
  auto r = Backend()->Print(Context::Background(), Opts());
  ASSERT_FALSE(r);
  auto p = apperr::ToPayload(r.error());
  EXPECT_EQ(p.Code, "print_backend_missing");
  std::string list = agentCand + ", " + pfCand + ", " + laCand;
  EXPECT_EQ(p.Message, "SumatraPDF.exe not found (searched: " + list + ", and PATH)");
  // The parameter lists just the folders' candidates, while the message also mentions PATH.
  EXPECT_EQ(p.Params["searched"], list);
  auto logged = log_.WithMessage("SumatraPDF not found");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Level, logging::Level::Error);
  EXPECT_EQ(logged[0].Attrs["searched"], agentCand + " | " + pfCand + " | " + laCand);

  // Each place in turn, the earlier one winning; the search runs afresh on every call.
  struct Step {
    std::string where;  // folder the stand-in is put into
    std::string onPath;  // folder added to PATH first
    std::string expect;
  };
  // Earlier copies stay in place, so a step passes only if its new place outranks all those before
  // it. Read backwards, the rows give the order of the search: the agent's folder, PATH,
  // ProgramFiles, LOCALAPPDATA.
  const Step steps[] = {
      {"la/SumatraPDF", "", laCand},
      {"pf/SumatraPDF", "", pfCand},
      {"path dir", "path dir", Root("path dir") + "\\SumatraPDF.exe"},
      {"agent", "", agentCand},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.where);
    Install(s.where);
    if (!s.onPath.empty()) SetEnv("PATH", Root(s.onPath) + ";" + Root("empty"));
    EXPECT_EQ(Backend()->Details(Context::Background())["sumatraPDF"], s.expect);
  }
}

TEST_F(SumatraTest, ArgumentsQuotingAndPaper) {
  std::string exe = Install("agent");
  struct Case {
    std::string printer, paper, settings;
  };
  // An empty paper size turns into A6. The second name has quotes, a double backslash and a
  // backslash at its very end, the cases that Windows argument quoting gets wrong most easily.
  const Case cases[] = {
      {"Zebra ZD420", "", "noscale,paper=A6"},
      {"Drukarka \"Biuro\" \\\\serwer\\", "Letter", "noscale,paper=Letter"},
      {"HP", "A4", "noscale,paper=A4"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printer);
    // The row's printer has to be among the installed names, or the backend would refuse it before
    // starting the program.
    auto b = Backend({"Zebra ZD420", "HP", c.printer});
    ASSERT_TRUE(b->Print(Context::Background(), Opts(c.printer, c.paper))) << log_.Lines().back().Message;
    expected.push_back("-print-to\n" + c.printer + "\n-print-settings\n" + c.settings + "\n-silent\n" +
                       base::PathText(pdf_) + "\n");
    auto exec = log_.WithMessage("executing SumatraPDF");
    ASSERT_FALSE(exec.empty());
    // The logged command joins the arguments with plain blanks and no quoting: it is meant for
    // reading and differs from the real command line.
    EXPECT_EQ(exec.back().Attrs["command"], exe + " -print-to " + c.printer + " -print-settings " + c.settings +
                                                " -silent " + base::PathText(pdf_));
  }
  EXPECT_EQ(Calls(), expected);
  // The document reaches SumatraPDF byte for byte.
  EXPECT_EQ(ReadAll(root_ / "record" / "call-1.pdf"), ReadAll(pdf_));
}

TEST_F(SumatraTest, ExitCodesAndOutput) {
  Install("agent");
  struct Case {
    std::string name, exit, out, err;
    bool ok;
    std::string message, output;
  };
  // The output is trimmed and the two streams are joined by a blank, standard output first. Exit
  // code -1 is reported as the unsigned 32-bit value 4294967295.
  const Case cases[] = {
      {"success with chatter", "0", "printed\n", "", true, "", "printed"},
      {"code 1, silent", "1", "", "", false, "SumatraPDF exited with code 1", ""},
      {"code 1, standard error only", "1", "", "  cannot open printer \r\n", false,
       "SumatraPDF exited with code 1: cannot open printer", "cannot open printer"},
      {"both streams", "2", "out text", "err text", false, "SumatraPDF exited with code 2: out text err text",
       "out text err text"},
      {"unsigned 32-bit code", "-1", "", "", false, "SumatraPDF exited with code 4294967295", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetEnv("QM_STANDIN_EXIT", c.exit);
    SetEnv("QM_STANDIN_STDOUT", c.out);
    SetEnv("QM_STANDIN_STDERR", c.err);
    auto r = Backend()->Print(Context::Background(), Opts());
    auto finished = log_.WithMessage("SumatraPDF finished");
    ASSERT_FALSE(finished.empty());
    EXPECT_EQ(finished.back().Attrs["output"], c.output);
    // The duration differs from run to run, so it is only checked for being there.
    EXPECT_FALSE(finished.back().Attrs["duration"].empty());
    if (c.ok) {
      EXPECT_TRUE(r);
      EXPECT_EQ(finished.back().Attrs["exitCode"], "0");
      continue;
    }
    ASSERT_FALSE(r);
    auto p = apperr::ToPayload(r.error());
    EXPECT_EQ(p.Code, "print_failed");
    EXPECT_EQ(p.Message, c.message);
    EXPECT_EQ(p.Params["printer"], "Zebra ZD420");
    ASSERT_NE(r.error().Cause(), nullptr);  // the wait error is kept
  }
}

TEST_F(SumatraTest, HangingProgramIsKilledAtTheLimit) {
  Install("agent");
  SetEnv("QM_STANDIN_HANG", "1");
  auto r = Backend({"Zebra ZD420"}, std::chrono::milliseconds(1500))->Print(Context::Background(), Opts());
  ASSERT_FALSE(r);
  auto p = apperr::ToPayload(r.error());
  EXPECT_EQ(p.Code, "print_failed");
  EXPECT_EQ(p.Message, "SumatraPDF did not finish within 1500ms");
  // Running out of time is itself the failure, so there is no underlying error, unlike with a bad
  // exit code.
  EXPECT_EQ(r.error().Cause(), nullptr);
  auto logged = log_.WithMessage("SumatraPDF timed out");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Level, logging::Level::Error);
  EXPECT_NE(logged[0].Attrs["command"].find("-silent"), std::string::npos);
  EXPECT_TRUE(log_.WithMessage("SumatraPDF finished").empty());
}

TEST_F(SumatraTest, CallerGivingUpEndsTheRun) {
  Install("agent");
  SetEnv("QM_STANDIN_HANG", "1");
  // The caller gives up once the program surely runs: under load Wine may take longer to start one than any
  // fixed deadline would allow.
  auto c = Context::WithCancel(Context::Background());
  std::thread giveUp([&] {
    testsupport::WaitInRecordFolder(root_ / "record", [&] { return !Calls().empty(); });
    c.cancel();
  });
  auto r = Backend()->Print(c.ctx, Opts());
  // Joined before the first ASSERT: that may return early, and destroying a thread that was not
  // joined ends the whole process.
  giveUp.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(apperr::ToPayload(r.error()).Code, "print_failed");
  EXPECT_TRUE(r.error().Is(base::Canceled()));
  EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(SumatraTest, PrinterCheck) {
  Install("agent");
  // Letter case matters: nothing runs, and what is installed is listed.
  auto r = Backend({"Zebra ZD420", "HP LaserJet"})->Print(Context::Background(), Opts("zebra zd420"));
  ASSERT_FALSE(r);
  auto p = apperr::ToPayload(r.error());
  EXPECT_EQ(p.Code, "printer_missing");
  EXPECT_EQ(p.Message, "printer \"zebra zd420\" is not installed on this system (available: Zebra ZD420, HP LaserJet)");
  EXPECT_EQ(p.Params["printer"], "zebra zd420");
  EXPECT_EQ(p.Params["available"], "Zebra ZD420, HP LaserJet");
  auto logged = log_.WithMessage("configured printer is not present on this system");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Attrs["available"], "Zebra ZD420 | HP LaserJet");
  // The check comes before the start of the program, so a refused printer leaves no record.
  EXPECT_TRUE(Calls().empty());

  // A spooler that cannot be asked does not stop the print.
  SumatraSettings s;
  s.ExeFolder = Root("agent");
  // Only the listing of printers fails here; the program itself is installed and works.
  s.PrinterNames = [] { return base::Result<std::vector<std::string>>(base::Fail("RPC server unavailable")); };
  auto b = NewSumatraBackend(log_.Logger(), s);
  EXPECT_TRUE(b->Print(Context::Background(), Opts("Anything")));
  // This is the first recorded call of the test, as the refused print above started nothing.
  EXPECT_EQ(Calls().size(), 1u);
  auto warn = log_.WithMessage("could not verify the printer name");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].Level, logging::Level::Warn);
  // Asked for the list itself, the backend does pass on the error that printing only logs as a
  // warning.
  auto list = b->List(Context::Background());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(), "enumerate printers: RPC server unavailable");
}

TEST_F(SumatraTest, ProgramThatCannotStart) {
  // A file by the right name that is no program.
  fs::create_directories(root_ / "agent");
  std::ofstream(root_ / "agent" / "SumatraPDF.exe") << "not a program";
  auto r = Backend()->Print(Context::Background(), Opts());
  ASSERT_FALSE(r);
  auto p = apperr::ToPayload(r.error());
  EXPECT_EQ(p.Code, "print_failed");
  // Only the beginning is compared, because the rest is the reason for the failed start.
  EXPECT_EQ(p.Message.rfind("cannot start SumatraPDF: ", 0), 0u) << p.Message;
  EXPECT_NE(r.error().Cause(), nullptr);
}

// An argument with no blank or quote stays bare, and an empty one becomes a pair of quotes so that
// it is not lost. Backslashes are doubled only in front of a quote: two of them before an inner
// quote become four, plus one that escapes the quote, and a single one at the end of a quoted
// argument becomes two. In C:\no\space they stay as they are.
TEST(QuoteArg, WindowsCommandLineRules) {
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"plain", L"plain"},
      {L"", L"\"\""},
      {L"two words", L"\"two words\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"C:\\dir with space\\", L"\"C:\\dir with space\\\\\""},
      {L"a\\\\\"b", L"\"a\\\\\\\\\\\"b\""},
      {L"C:\\no\\space", L"C:\\no\\space"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base::win::QuoteArg(in), out);
}

// The spooler under Wine lists the CUPS queues; the test runner names the one it set up.
TEST(SpoolerPrinters, ListsTheMachinesQueue) {
  std::string expect = base::win::Getenv("QM_EXPECT_PRINTER");
  if (expect.empty()) GTEST_SKIP() << "QM_EXPECT_PRINTER not set: no known printer on this machine";
  testsupport::CaptureLog log;
  // No settings are passed, so this backend asks the real spooler and not a list made up by the
  // test.
  auto list = NewSumatraBackend(log.Logger())->List(Context::Background());
  ASSERT_TRUE(list) << list.error().Text();
  bool seen = false;
  // Other queues may exist on the machine, so the expected one only has to be among them.
  for (const auto& p : *list) seen = seen || p.Name == expect;
  EXPECT_TRUE(seen);
}

}  // namespace
