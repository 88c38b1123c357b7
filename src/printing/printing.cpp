/*
 * Turns a slot label into an installed printer's name and sends a PDF to that printer through the
 * backend. DownloadAndPrint and PrintTestPage follow one path: resolve the label, put the PDF in a
 * temporary file, hand its path to the backend, and remove the file on return. They differ in
 * where the PDF comes from, the downloader or the generated page. Jobs leave no state in the
 * Manager, and the slot list is fetched again for each resolution.
 */
#include "printing/printing.h"

#include <fmt/format.h>

#include "apperr/apperr.h"
#include "base/quote.h"
#include "printing/fileio.h"
#include "printing/testpage.h"
#include "printing/text.h"

namespace qm::printing {

namespace {

// Shared by jobs and the test page, so that the test page goes out with the same paper settings as
// a real job.
Options A6(std::string path, std::string printer) { return Options{std::move(path), std::move(printer), "A6", false}; }

}  // namespace

Manager::Manager(std::shared_ptr<Backend> backend, SlotSource slots, Downloader dl, logging::Logger log)
    : backend_(std::move(backend)), cfg_(std::move(slots)), dl_(std::move(dl)), log_(std::move(log)) {}

Manager NewManager(SlotSource slots, std::optional<logging::Logger> log) {
  logging::Logger l = (log ? *log : logging::Default()).With("component", "printing");
  Downloader dl(l);
  dl.Retries = 5;
  dl.RetryDelay = std::chrono::seconds(1);
  dl.Timeout = std::chrono::seconds(10);
  return Manager(NewBackend(l), std::move(slots), std::move(dl), l);
}

std::string Manager::BackendName() const { return backend_->Name(); }

std::map<std::string, std::string> Manager::BackendDetails(const base::Context& ctx) const {
  return backend_->Details(ctx);
}

base::Result<std::vector<Printer>> Manager::Printers(const base::Context& ctx) const {
  auto list = backend_->List(ctx);
  if (!list) {
    return base::Fail(
        apperr::Error(apperr::PrintersListFailed, "failed to list printers: " + list.error().Text(), list.error()));
  }
  return list;
}

base::Result<std::string> Manager::resolvePrinter(std::string_view label) const {
  // match points into this local list, so the list must stay alive and unchanged until the result
  // is copied out. An unset source counts as no slots, since calling an empty std::function would
  // throw.
  std::vector<Slot> slots = cfg_ ? cfg_() : std::vector<Slot>{};
  std::string want = ToLower(base::TrimSpace(label));

  const Slot* match = nullptr;
  for (const auto& s : slots) {
    if (s.Label == label) {
      match = &s;
      break;
    }
  }
  if (match == nullptr) {
    for (const auto& s : slots) {
      if (ToLower(s.Label) == want) {
        match = &s;
        break;
      }
    }
  }
  // The slot's label must contain the request, not the reverse: "label" finds "Label Printer", and
  // the first hit in list order wins. A blank request is kept out because an empty string is found
  // in every label.
  if (match == nullptr && !want.empty()) {
    for (const auto& s : slots) {
      if (ToLower(s.Label).find(want) != std::string::npos) {
        match = &s;
        break;
      }
    }
  }

  if (match == nullptr) {
    return base::Fail(apperr::Error(apperr::PrinterSlotUnknown,
                                    fmt::format("printer with label {} not found in configuration", base::Quote(label)))
                          .With("label", std::string(label)));
  }
  if (match->Default.empty()) {
    return base::Fail(apperr::Error(apperr::PrinterNotSelected,
                                    fmt::format("no system printer selected for slot {}", base::Quote(match->Label)))
                          .With("slot", match->Label));
  }
  return match->Default;
}

base::Result<void> Manager::DownloadAndPrint(const base::Context& ctx, std::string_view url,
                                             std::string_view label) const {
  // Resolved first, so that an unknown or unassigned slot costs no download.
  auto printer = resolvePrinter(label);
  if (!printer) return base::Fail(printer.error());
  log_.Info("starting print job", {{"url", url}, {"label", label}, {"printer", *printer}});

  auto path = dl_.DownloadTemp(ctx, url);
  if (!path) return base::Fail(path.error());
  // The file goes when this function returns, so Print must be done reading it by then.
  RemoveOnExit cleanup(*path);

  if (auto r = backend_->Print(ctx, A6(*path, *printer)); !r) return base::Fail(wrapPrintError(r.error(), *printer));
  log_.Info("print job completed", {{"printer", *printer}});
  return {};
}

base::Result<void> Manager::PrintTestPage(const base::Context& ctx, std::string_view label) const {
  auto printer = resolvePrinter(label);
  if (!printer) return base::Fail(printer.error());
  std::string pdf = buildTestPagePDF(*printer, std::chrono::system_clock::now());

  auto file = OutFile::CreateTemp("kvprinter_test_", ".pdf");
  if (!file) return base::Fail(base::Error::Wrap("create test page", file.error()));
  RemoveOnExit cleanup(file->Path());
  if (auto r = file->Write(pdf); !r) return base::Fail(base::Error::Wrap("write test page", r.error()));
  // Closing here brings out late write errors and releases the descriptor before the backend gets
  // the file; Path() still works afterwards.
  if (auto r = file->Close(); !r) return base::Fail(base::Error::Wrap("write test page", r.error()));

  log_.Info("printing test page", {{"printer", *printer}, {"slot", label}});
  return backend_->Print(ctx, A6(file->Path(), *printer));
}

base::Error wrapPrintError(const base::Error& err, std::string_view printer) {
  // An error that already carries an application code passes unchanged, so the caller sees that
  // code and not the general one.
  if (err.FindApp() != nullptr) return err;
  return apperr::Error(apperr::PrintFailed,
                       fmt::format("printing on {} failed: {}", base::Quote(printer), err.Text()), err)
      .With("printer", std::string(printer));
}

}  // namespace qm::printing
