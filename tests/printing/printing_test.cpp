// Slot resolution, the manager's flows on a fake backend, the test page's bytes and the small helpers.
#include <gtest/gtest.h>


#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "apperr/apperr.h"
#include "base/quote.h"
#include "printing/printing.h"
#include "printing/testpage.h"
#include "printing/text.h"
#include "printing_fakes.h"
#include "support/process.h"
#include "support/refusing_port.h"

using namespace qm;
using namespace qm::printing;
using qm::base::Context;

namespace {

// The lambda keeps its own copy of the slots, so a later change to the caller's vector does not
// reach the manager; a test that needs changing slots has to build its Manager directly. A call
// that leaves out the backend gets a new fake, and the manager and its downloader write to the
// same log.
Manager WithSlots(std::vector<Slot> slots, std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>(),
                  const testsupport::CaptureLog& log = {}) {
  return Manager(backend, [slots] { return slots; }, Downloader(log.Logger()), log.Logger());
}

}  // namespace

// The rows pin down three passes in a fixed order: byte for byte, then ignoring case with the
// requested label trimmed, then containment. Within a pass the first slot in list order wins. A
// label that was found but has no printer gives a different error from one that was not found.
TEST(ResolvePrinter, PassesAndOutcomes) {
  // "Printer" is part of both labels and "label" of the second alone, so the containment rows can
  // tell "first match" from "only match".
  const std::vector<Slot> defaults = {{"Factura Printer", "HP"}, {"Label Printer", "Zebra"}};
  // These labels are equal once case is ignored, so "second" can come only from the byte-for-byte
  // pass.
  const std::vector<Slot> caseTwins = {{"Label Printer", "first"}, {"LABEL PRINTER", "second"}};
  const std::vector<Slot> spaced = {{"Alpha spaced", "alpha"}, {" Spaced ", "padded"}};
  // Lower-casing that covered ASCII alone would leave these letters unmatched in another case.
  const std::vector<Slot> unicode = {{"Принтер Этикеток", "cyr"}, {"Ελλάδα", "greek"}};
  const std::vector<Slot> unassigned = {{"Factura Printer", ""}, {"Label Printer", ""}};
  // Rows for a success stop after the printer and leave the error fields empty. An empty printer
  // is what sends a row to the error checks below, so a row that expects success must name one.
  struct Case {
    std::string name;
    std::vector<Slot> slots;
    std::string label;
    std::string printer;  // expected printer, or empty when an error is expected
    std::string code, paramKey, paramValue, message;
  };
  const Case cases[] = {
      {"exact", defaults, "Label Printer", "Zebra"},
      {"case differs", defaults, "label printer", "Zebra"},
      {"case and surrounding blanks", defaults, "  LABEL PRINTER\t", "Zebra"},
      {"Unicode blanks around", defaults, "\u00a0label printer\u3000", "Zebra"},
      {"part of a label, server default 'label'", defaults, "label", "Zebra"},
      {"part of two labels: the first slot wins", defaults, "Printer", "HP"},
      {"byte-exact twin beats the case-insensitive first", caseTwins, "LABEL PRINTER", "second"},
      {"other case variant goes to the first twin", caseTwins, "label printer", "first"},
      {"exact first twin", caseTwins, "Label Printer", "first"},
      // The slot's own label is not trimmed in the case-insensitive pass, so the padded slot only matches
      // byte for byte; "SPACED" falls through to containment and finds the first slot.
      {"slot label not trimmed", spaced, "SPACED", "alpha"},
      {"padded slot byte for byte", spaced, " Spaced ", "padded"},
      {"Cyrillic upper case", unicode, "ПРИНТЕР ЭТИКЕТОК", "cyr"},
      {"Cyrillic part in other case", unicode, "ЭТИКЕТ", "cyr"},
      {"Greek with accented capital", unicode, "ΕΛΛΆΔΑ", "greek"},
      {"empty label", defaults, "", "", "printer_slot_unknown", "label", "",
       "printer with label \"\" not found in configuration"},
      {"blank label matches nothing", defaults, "   ", "", "printer_slot_unknown", "label", "   ",
       "printer with label \"   \" not found in configuration"},
      {"unknown label", defaults, "Kitchen \"A\"", "", "printer_slot_unknown", "label", "Kitchen \"A\"",
       "printer with label \"Kitchen \\\"A\\\"\" not found in configuration"},
      {"no printer chosen names the slot's own label", unassigned, "LABEL printer", "", "printer_not_selected",
       "slot", "Label Printer", "no system printer selected for slot \"Label Printer\""},
      {"no slots at all", {}, "Label Printer", "", "printer_slot_unknown", "label", "Label Printer",
       "printer with label \"Label Printer\" not found in configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own manager, so no state is carried from one row to the next.
    auto got = WithSlots(c.slots).resolvePrinter(c.label);
    if (!c.printer.empty()) {
      // An ASSERT returns from the whole test, so the rows after a failing one do not run. It is
      // needed here because the next line reads the value, which an error result does not have.
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.printer);
      continue;
    }
    ASSERT_FALSE(got) << *got;
    auto p = apperr::ToPayload(got.error());
    EXPECT_EQ(p.Code, c.code);
    EXPECT_EQ(p.Message, c.message);
    // The whole map is compared, so an extra parameter fails the test just as a missing one does.
    EXPECT_EQ(p.Params, (std::map<std::string, std::string>{{c.paramKey, c.paramValue}}));
  }
}

TEST(ResolvePrinter, ReadsTheSlotsAfreshOnEveryCall) {
  auto slots = std::make_shared<std::vector<Slot>>(std::vector<Slot>{{"Label Printer", ""}});
  auto backend = std::make_shared<FakeBackend>();
  testsupport::CaptureLog log;
  // The lambda copies the shared pointer, not the vector, so the edit below is visible to the
  // manager that already exists. WithSlots would have frozen the list.
  Manager m(backend, [slots] { return *slots; }, Downloader(log.Logger()), log.Logger());
  EXPECT_EQ(apperr::CodeOf(m.resolvePrinter("Label Printer").error()), "printer_not_selected");
  (*slots)[0].Default = "Zebra";
  EXPECT_EQ(m.resolvePrinter("Label Printer").value(), "Zebra");
}

TEST(TextHelpers, LowerAndTrim) {
  // Letters are mapped one at a time without looking at their neighbours: the last sigma of the
  // Greek word becomes the ordinary small one, not the word-final form. The single character Ǆ
  // stays a single character, and the invalid byte 0xff passes through unchanged.
  EXPECT_EQ(ToLower("ABC Łódź ΣΑΣ ПРИВЕТ Ǆ \xff"), "abc łódź σασ привет ǆ \xff");
  // Unicode blanks are cut at the ends like ASCII ones, while the blank between x and y stays.
  EXPECT_EQ(base::TrimSpace(" \t\u2003x y\u00a0\n"), "x y");
  EXPECT_EQ(base::TrimSpace("\u00a0"), "");
  EXPECT_EQ(base::TrimSpace("\xff "), "\xff");  // an invalid byte is not white space
}

TEST(Manager, PrintTestPageHandsTheBackendAnA6FileAndRemovesIt) {
  // Has to come before the print: it points TMPDIR at an empty folder, so the page file is created
  // there and anything left behind shows up in the check at the end.
  TempDirFixture tmp;
  auto backend = std::make_shared<FakeBackend>();
  testsupport::CaptureLog log;
  auto m = WithSlots({{"Label Printer", "Zebra (desk)"}}, backend, log);

  // The lower-case "label" reaches the slot only through containment, so this also shows that the
  // test page uses the full slot resolution.
  ASSERT_TRUE(m.PrintTestPage(Context::Background(), "label"));
  // The file is already gone here. The content checked below is what the fake read while Print was
  // running.
  auto calls = backend->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].opts.PrinterName, "Zebra (desk)");
  EXPECT_EQ(calls[0].opts.PaperSize, "A6");
  EXPECT_FALSE(calls[0].opts.Landscape);
  auto name = std::filesystem::path(calls[0].opts.PDFPath).filename().string();
  EXPECT_EQ(std::filesystem::path(calls[0].opts.PDFPath).parent_path(), tmp.Path());
  EXPECT_TRUE(name.starts_with("kvprinter_test_") && name.ends_with(".pdf")) << name;
  // Being longer than the prefix and suffix together means that there is a generated part between
  // them.
  EXPECT_GT(name.size(), std::string("kvprinter_test_.pdf").size());
  EXPECT_TRUE(calls[0].content.starts_with("%PDF-1.4\n"));
  // Inside the page the parentheses are escaped, because they delimit strings in PDF; the backend
  // was given the same name unescaped.
  EXPECT_NE(calls[0].content.find("(Printer: Zebra \\(desk\\))"), std::string::npos);
  EXPECT_TRUE(tmp.Empty()) << "the test page file is left behind";

  auto lines = log.WithMessage("printing test page");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Attrs["printer"], "Zebra (desk)");
  // The log holds the label as it was requested, not the slot's own "Label Printer".
  EXPECT_EQ(lines[0].Attrs["slot"], "label");
}

TEST(Manager, PrintTestPageReturnsBackendErrorsAsTheyAreAndCleansUp) {
  TempDirFixture tmp;
  // One error without an application code and one with a code and a parameter, so that neither
  // kind may be altered on the way out.
  const base::Error plain("spooler hiccup");
  const base::Error missing = apperr::Error(apperr::PrinterMissing, "printer \"Zebra\" is not installed").With("printer", "Zebra");
  for (const auto& err : {plain, missing}) {
    auto backend = std::make_shared<FakeBackend>();
    // The fake reports this error only after it has opened and read the file. The page therefore
    // exists when the failure happens, and the empty folder below proves that it was removed.
    backend->failWith = err;
    auto m = WithSlots({{"Label Printer", "Zebra"}}, backend);
    auto r = m.PrintTestPage(Context::Background(), "Label Printer");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), err.Text());
    EXPECT_EQ(apperr::CodeOf(r.error()), apperr::CodeOf(err));  // no "print_failed" added on this path
    EXPECT_TRUE(tmp.Empty());
  }
}

TEST(Manager, PrintTestPageFailsToCreateItsFile) {
  TempDirFixture tmp;
  // The missing folder lies inside the fixture's own one, and the fixture's destructor puts the
  // earlier TMPDIR back, so later tests are not affected.
  std::string missing = tmp.Missing();
  auto backend = std::make_shared<FakeBackend>();
  auto r = WithSlots({{"Label Printer", "Zebra"}}, backend).PrintTestPage(Context::Background(), "Label Printer");
  ASSERT_FALSE(r);
  // The error names the pattern with its star, since no final file name was ever obtained.
  EXPECT_EQ(r.error().Text(),
            "create test page: createtemp " + missing + "/kvprinter_test_*.pdf: No such file or directory");
  EXPECT_EQ(apperr::CodeOf(r.error()), "");
  EXPECT_TRUE(backend->Calls().empty());
}

TEST(Manager, UnresolvedSlotsNeverReachTheBackend) {
  auto backend = std::make_shared<FakeBackend>();
  // The only slot has no printer, so "Label Printer" fails for want of a choice and "Kitchen" for
  // want of a slot.
  auto m = WithSlots({{"Label Printer", ""}}, backend);
  qm::testsupport::RefusingPort nowhere;  // the document is never fetched; were it, nothing would answer
  EXPECT_EQ(apperr::CodeOf(m.PrintTestPage(Context::Background(), "Label Printer").error()), "printer_not_selected");
  EXPECT_EQ(apperr::CodeOf(m.PrintTestPage(Context::Background(), "Kitchen").error()), "printer_slot_unknown");
  // Getting the slot error instead of a download error shows that the slot is resolved before
  // anything is fetched.
  EXPECT_EQ(apperr::CodeOf(
                m.DownloadAndPrint(Context::Background(), "http://" + nowhere.Address() + "/x.pdf", "Kitchen").error()),
            "printer_slot_unknown");
  EXPECT_TRUE(backend->Calls().empty());
}

TEST(Manager, PrintersAndBackendPassThrough) {
  auto backend = std::make_shared<FakeBackend>();
  backend->printers = {{"QM_PDF", true, ""}, {"Zebra", false, ""}};
  auto m = WithSlots({}, backend);
  EXPECT_EQ(m.BackendName(), "Fake");
  EXPECT_EQ(m.BackendDetails(Context::Background()).at("state"), "ok");
  auto list = m.Printers(Context::Background());
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, backend->printers);

  const base::Error cause("enumerate printers: scheduler gone");
  // The manager shares this backend and the fake looks at listError on every call, so the same
  // manager now fails where it has just succeeded.
  backend->listError = cause;
  auto failed = m.Printers(Context::Background());
  ASSERT_FALSE(failed);
  auto p = apperr::ToPayload(failed.error());
  EXPECT_EQ(p.Code, "printers_list_failed");
  EXPECT_EQ(p.Message, "failed to list printers: enumerate printers: scheduler gone");
  EXPECT_TRUE(p.Params.empty());
  // The added code and message wrap the original error, which can still be found in the chain.
  EXPECT_TRUE(failed.error().Is(cause));
}

TEST(WrapPrintError, CodesOnlyErrorsWithoutOne) {
  const base::Error plain("pipe broke");
  const base::Error app = apperr::Error(apperr::PrinterMissing, "printer \"X\" is not installed").With("printer", "X");
  // Here the code sits one level down, under an error that has none of its own.
  const base::Error wrappedApp = base::Error::Wrap("while printing", app);

  auto coded = wrapPrintError(plain, "Zebra \"2\"");
  auto p = apperr::ToPayload(coded);
  EXPECT_EQ(p.Code, "print_failed");
  // The message quotes and escapes the printer name, while the parameter below carries it raw.
  EXPECT_EQ(p.Message, "printing on \"Zebra \\\"2\\\"\" failed: pipe broke");
  EXPECT_EQ(p.Params, (std::map<std::string, std::string>{{"printer", "Zebra \"2\""}}));
  EXPECT_TRUE(coded.Is(plain));

  // The printer passed in is "Zebra" but the error speaks of "X": an error that has a code keeps
  // its own text and parameters.
  EXPECT_TRUE(wrapPrintError(app, "Zebra").Is(app));
  EXPECT_EQ(wrapPrintError(app, "Zebra").Text(), app.Text());
  // An application error further down the chain also counts: the error stays as it is.
  EXPECT_EQ(wrapPrintError(wrappedApp, "Zebra").Text(), "while printing: printer \"X\" is not installed");
  EXPECT_EQ(apperr::CodeOf(wrapPrintError(wrappedApp, "Zebra")), "printer_missing");
}

TEST(PrinterJson, StatusLeftOutWhenEmpty) {
  // The comparison is on text, so the order of the keys counts too.
  EXPECT_EQ(base::Dump(Printer{"QM_PDF", true, ""}.ToJson()), R"({"name":"QM_PDF","isDefault":true})");
  EXPECT_EQ(base::Dump(Printer{"Zebra", false, "idle"}.ToJson()), R"({"name":"Zebra","isDefault":false,"status":"idle"})");
}

// The page prints a date in local time, so the tests fix the time zone to UTC and put the
// machine's own back afterwards.
class TestPage : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied into a string before setenv runs, because that call may invalidate the pointer getenv
    // returned.
    if (tz != nullptr) savedTZ_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // A variable that was not set is removed again rather than set to an empty text, since an empty
  // TZ is read as UTC. The tzset call makes the C library take up the change.
  void TearDown() override {
    if (savedTZ_) {
      ::setenv("TZ", savedTZ_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // 2024-03-05 07:08:09 UTC
  const base::SysTime when_ = std::chrono::system_clock::from_time_t(1709622489) + std::chrono::milliseconds(750);
  std::optional<std::string> savedTZ_;
};

TEST_F(TestPage, ByteExact) {
  // The frame leaves 20 points on each side of a 297.6 x 419.5 page: 297.6 - 40 = 257.6 wide and
  // 379.5 high. The 20-point corner squares lie inside it; the right-hand ones start at 257.6 and
  // end at 277.6, the frame's right edge.
  const std::string content =
      "1 w\n"
      "20 20 257.6 379.5 re S\n"
      "BT /F1 20 Tf 32 359.5 Td (Quillmark) Tj ET\n"
      "BT /F1 13 Tf 32 334.5 Td (TEST PAGE) Tj ET\n"
      "BT /F1 9 Tf 32 299.5 Td (Printer: QM_PDF) Tj ET\n"
      "BT /F1 9 Tf 32 283.5 Td (Date: 2024-03-05 07:08:09) Tj ET\n"
      "BT /F1 9 Tf 32 267.5 Td (Paper: A6 (105 x 148 mm), no scaling) Tj ET\n"
      "BT /F1 9 Tf 32 90.0 Td (If this page looks correct,) Tj ET\n"
      "BT /F1 9 Tf 32 76.0 Td (the printer is configured properly.) Tj ET\n"
      "20.0 20.0 20 20 re f\n"
      "257.6 20.0 20 20 re f\n"
      "20.0 379.5 20 20 re f\n"
      "257.6 379.5 20 20 re f\n";
  // This length appears again as /Length and goes into the offsets below, so a slip in the
  // expected text is caught here first.
  ASSERT_EQ(content.size(), 502u);
  // The offsets count bytes from the start of the file. Object 1 is at 9, right after the 9-byte
  // header. Object 4 at 245 takes 8 + 18 + 7 bytes up to its content, 502 of content and 18 to
  // close, which puts object 5 at 798; its 70 bytes put the xref table at 868.
  const std::string want =
      "%PDF-1.4\n"
      "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
      "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
      "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 297.6 419.5] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>\nendobj\n"
      "4 0 obj\n<< /Length 502 >>\nstream\n" + content + "\nendstream\nendobj\n"
      "5 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>\nendobj\n"
      "xref\n0 6\n"
      "0000000000 65535 f \n"
      "0000000009 00000 n \n"
      "0000000058 00000 n \n"
      "0000000115 00000 n \n"
      "0000000245 00000 n \n"
      "0000000798 00000 n \n"
      "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n868\n%%EOF\n";
  // The time carries 750 milliseconds and the page shows second 09, so the fraction is cut off and
  // not rounded up.
  EXPECT_EQ(buildTestPagePDF("QM_PDF", when_), want);
  // Same second, same printer: the same bytes.
  EXPECT_EQ(buildTestPagePDF("QM_PDF", when_ + std::chrono::milliseconds(200)), want);
}

TEST_F(TestPage, OffsetsPointAtObjectsWhateverTheName) {
  // The names change the length of the content in different ways: escapes make it longer, each
  // two-byte Cyrillic letter shrinks to one question mark, and the last name has an invalid byte
  // and a control character.
  for (const std::string name : {"QM_PDF", "Zebra (2) \\ desk", "Принтер", "a\xff\x01"}) {
    SCOPED_TRACE(name);
    std::string pdf = buildTestPagePDF(name, when_);
    auto xref = pdf.rfind("xref\n0 6\n");
    ASSERT_NE(xref, std::string::npos);
    auto sx = pdf.find("startxref\n", xref);
    ASSERT_NE(sx, std::string::npos);
    // Skips the 10 bytes of "startxref" and its line feed; stoul then stops at the end of the
    // number.
    EXPECT_EQ(std::stoul(pdf.substr(sx + 10)), xref);
    std::istringstream entries(pdf.substr(xref + 9));
    std::string line;
    std::getline(entries, line);
    EXPECT_EQ(line, "0000000000 65535 f ");
    for (int obj = 1; obj <= 5; ++obj) {
      std::getline(entries, line);
      ASSERT_EQ(line.size(), 19u);  // 20 bytes with the line feed
      // The offset is ten digits padded with zeros and is read as decimal: "0000000058" is 58.
      size_t off = std::stoul(line.substr(0, 10));
      EXPECT_EQ(pdf.compare(off, 8, std::to_string(obj) + " 0 obj\n"), 0) << "object " << obj;
    }
    auto len = pdf.find("/Length ");
    auto stream = pdf.find("stream\n", len) + 7;
    // The line feed just before "endstream" belongs to the closing keyword and is not counted in
    // /Length; the one that ends the last drawing command is.
    auto end = pdf.find("\nendstream", stream);
    EXPECT_EQ(std::stoul(pdf.substr(len + 8)), end - stream);
  }
}

TEST_F(TestPage, PrinterNameIsSanitized) {
  EXPECT_NE(buildTestPagePDF("Zebra (2) \\ desk", when_).find("(Printer: Zebra \\(2\\) \\\\ desk) Tj"), std::string::npos);
  // Seven letters in fourteen bytes give seven question marks. The literal is split because two
  // question marks followed by a closing parenthesis form a trigraph, which some language modes
  // replace with a bracket.
  EXPECT_NE(buildTestPagePDF("Принтер", when_).find("(Printer: ???????" ") Tj"), std::string::npos);
}

namespace {

// Runs a program to its end and returns its exit status and whole output. Process::Wait can return before
// the last output lines are read; a line wait that never matches ends when both streams are closed.
std::pair<int, std::string> RunTool(const std::string& path, const std::vector<std::string>& args) {
  qm::testsupport::Process p(path, args);
  // A program that has not ended after 60 seconds yields -1, which fails the callers' comparison
  // with 0.
  int status = p.Wait(std::chrono::seconds(60)).value_or(-1);
  p.WaitLine([](const std::string&) { return false; }, std::chrono::seconds(60));
  return {status, p.Output()};
}

}  // namespace

// Real PDF readers take the page as it is: qpdf finds nothing to repair, pdfinfo sees one A6 page.
TEST_F(TestPage, StandardReadersOpenItWithoutRepair) {
  TempDirFixture tmp;
  const std::string path = (tmp.Path() / "page.pdf").string();
  {
    // The inner block closes the stream, so the whole page is written out before a reader opens
    // it.
    std::ofstream out(path, std::ios::binary);
    out << buildTestPagePDF("Zebra (2) \\ Принтер", when_);
  }
  auto [qpdfStatus, qpdf] = RunTool("/usr/bin/qpdf", {"--check", path});
  EXPECT_EQ(qpdfStatus, 0) << qpdf;
  EXPECT_NE(qpdf.find("No syntax or stream encoding errors found"), std::string::npos) << qpdf;
  EXPECT_EQ(qpdf.find("WARNING"), std::string::npos) << qpdf;

  auto [infoStatus, info] = RunTool("/usr/bin/pdfinfo", {path});
  EXPECT_EQ(infoStatus, 0) << info;
  EXPECT_EQ(info.find("Syntax"), std::string::npos) << info;  // no errors or warnings
  EXPECT_NE(info.find("Page size:       297.6 x 419.5 pts"), std::string::npos) << info;
  EXPECT_NE(info.find("Pages:           1\n"), std::string::npos) << info;

  auto [textStatus, text] = RunTool("/usr/bin/pdftotext", {path, "-"});
  EXPECT_EQ(textStatus, 0) << text;
  // The reader undoes the escapes, so the parentheses and the backslash come back as they were in
  // the name, while the Cyrillic letters stay question marks.
  for (const char* want : {"Quillmark", "TEST PAGE", "Printer: Zebra (2) \\ ???????", "Date: 2024-03-05 07:08:09",
                           "Paper: A6 (105 x 148 mm), no scaling", "the printer is configured properly."}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " in\n" << text;
  }
}

// What stays is printable ASCII, up to and including the tilde; parentheses and backslashes get a
// backslash in front. Any other character becomes one question mark however many bytes it has, so
// the four-byte emoji gives just one.
TEST(Sanitize, CharacterByCharacter) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"Plain ASCII ~!", "Plain ASCII ~!"},
      {"(a)\\b", "\\(a\\)\\\\b"},
      {"tab\there\nnl", "tab?here?nl"},
      {"\x7f", "?"},
      {"Łódź", "??d?"},
      {"日本", "??"},
      {"😀", "?"},
      {"\xff\xfe", "??"},          // each invalid byte is one character
      {"\xe2\x82(", "??\\("},      // a truncated sequence: two invalid bytes, then "("
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize(c.in), c.want) << c.in;
}
