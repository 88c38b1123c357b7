#include "printing/downloader.h"

#include <optional>

#include <fmt/format.h>

#include "apperr/apperr.h"
#include "printing/fileio.h"

namespace qm::printing {

base::Result<std::string> Downloader::DownloadTemp(const base::Context& ctx, std::string_view url) const {
  auto made = OutFile::CreateTemp("kvprinter_", ".pdf");
  if (!made) return base::Fail(base::Error::Wrap("create temp file", made.error()));
  std::string path = made->Path();
  // The file made exclusively stays open for every attempt: in a shared folder, a name given up and opened
  // again could by then be someone else's file or link.
  std::optional<OutFile> file(std::move(*made));
  if (auto r = runAttempts(ctx, url, file, path); !r) {
    file.reset();
    RemoveFile(path);
    return base::Fail(r.error());
  }
  return path;
}

base::Result<void> Downloader::Download(const base::Context& ctx, std::string_view url,
                                        const std::string& dest) const {
  std::optional<OutFile> file;
  if (auto r = runAttempts(ctx, url, file, dest); !r) {
    file.reset();
    RemoveFile(dest);
    return base::Fail(r.error());
  }
  return {};
}

base::Result<void> Downloader::runAttempts(const base::Context& ctx, std::string_view url,
                                           std::optional<OutFile>& file, const std::string& dest) const {
  auto client = httpc::NewClient();
  std::optional<base::Error> last;
  int attempts = 0;
  for (int attempt = 1; attempt <= Retries; ++attempt) {
    log_.Info("download attempt", {{"attempt", attempt}, {"of", Retries}, {"url", url}});
    ++attempts;
    auto r = tryDownload(ctx, *client, url, file, dest);
    if (r) {
      // A close error means the data may not have reached the file: not a document to print, and no file
      // left to try again with.
      r = file->Close();
      if (r) {
        log_.Info("file downloaded", {{"path", dest}});
        return {};
      }
      last = r.error();
      break;
    }
    last = r.error();
    log_.Warn("download attempt failed", {{"attempt", attempt}, {"error", *last}});
    if (attempt == Retries) break;
    if (auto err = ctx.Sleep(RetryDelay)) {
      last = *err;
      break;
    }
  }
  if (!last) last = base::Error("no attempt was made");
  return base::Fail(apperr::Error(apperr::DownloadFailed,
                                  fmt::format("failed to download file after {} attempts: {}", attempts, last->Text()),
                                  *last)
                        .With("attempts", std::to_string(attempts)));
}

base::Result<void> Downloader::tryDownload(const base::Context& ctx, httpc::Client& client, std::string_view url,
                                           std::optional<OutFile>& file, const std::string& dest) const {
  std::optional<std::string> refused;
  std::optional<base::Error> fileErr;
  int64_t written = 0;
  // The file is opened at the first answer worth keeping and emptied at every later one.
  auto open = [&]() -> base::Result<void> {
    auto r = [&]() -> base::Result<void> {
      if (file) return file->Truncate();
      auto f = OutFile::Open(dest);
      if (!f) return base::Fail(f.error());
      file.emplace(std::move(*f));
      return {};
    }();
    if (!r) fileErr = r.error();
    return r;
  };

  httpc::Request req;
  req.URL = std::string(url);
  req.Timeout = Timeout;
  req.Header = {{"User-Agent", std::string(kUserAgent)}};
  // The status is judged before any of the body is read; the file is touched only for a 200 answer.
  req.OnResponse = [&](const httpc::Response& resp) -> base::Result<void> {
    if (resp.StatusCode != 200) {
      refused = resp.Status;
      return base::Fail("status refused");
    }
    return open();
  };
  auto sink = [&](std::string_view chunk) -> base::Result<void> {
    if (auto r = file->Write(chunk); !r) {
      fileErr = r.error();
      return r;
    }
    written += static_cast<int64_t>(chunk.size());
    return {};
  };
  auto resp = client.Stream(ctx, req, sink);
  if (refused) return base::Failf("unexpected HTTP status: {}", *refused);
  // Errors of the file itself are returned as they are, not worded as transport failures.
  if (fileErr) return base::Fail(*fileErr);
  if (!resp) return base::Fail(resp.error());
  if (resp->StatusCode != 200) return base::Failf("unexpected HTTP status: {}", resp->Status);
  if (written == 0) {
    // An empty body never reached OnResponse's file: the file is still made (and emptied), as for any 200.
    if (auto r = open(); !r) return r;
    return base::Fail("downloaded file is empty");
  }
  return {};
}

}  // namespace qm::printing
