#include "printing/downloader.h"

#include <optional>

#include <fmt/format.h>

#include "apperr/apperr.h"
#include "printing/fileio.h"

namespace qm::printing {

base::Result<std::string> Downloader::DownloadTemp(const base::Context& ctx, std::string_view url) const {
  auto file = OutFile::CreateTemp("kvprinter_", ".pdf");
  if (!file) return base::Fail(base::Error::Wrap("create temp file", file.error()));
  std::string path = file->Path();
  // Only the name is used from here on; each attempt opens the file afresh.
  if (auto r = file->Close(); !r) {
    RemoveFile(path);
    return base::Fail(base::Error::Wrap("create temp file", r.error()));
  }
  if (auto r = Download(ctx, url, path); !r) {
    RemoveFile(path);
    return base::Fail(r.error());
  }
  return path;
}

base::Result<void> Downloader::Download(const base::Context& ctx, std::string_view url,
                                        const std::string& dest) const {
  auto client = httpc::NewClient();
  std::optional<base::Error> last;
  int attempts = 0;
  for (int attempt = 1; attempt <= Retries; ++attempt) {
    log_.Info("download attempt", {{"attempt", attempt}, {"of", Retries}, {"url", url}});
    ++attempts;
    auto r = tryDownload(ctx, *client, url, dest);
    if (r) {
      log_.Info("file downloaded", {{"path", dest}});
      return {};
    }
    last = r.error();
    RemoveFile(dest);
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
                                           const std::string& dest) const {
  std::optional<std::string> refused;
  std::optional<base::Error> fileErr;
  std::optional<OutFile> out;
  int64_t written = 0;
  auto open = [&]() -> base::Result<void> {
    auto f = OutFile::Open(dest);
    if (!f) {
      fileErr = f.error();
      return base::Fail(f.error());
    }
    out.emplace(std::move(*f));
    return {};
  };

  httpc::Request req;
  req.URL = std::string(url);
  req.Timeout = Timeout;
  req.Header = {{"User-Agent", std::string(kUserAgent)}};
  // The status is judged before any of the body is read; the file is opened only for a 200 answer.
  req.OnResponse = [&](const httpc::Response& resp) -> base::Result<void> {
    if (resp.StatusCode != 200) {
      refused = resp.Status;
      return base::Fail("status refused");
    }
    return open();
  };
  auto sink = [&](std::string_view chunk) -> base::Result<void> {
    if (auto r = out->Write(chunk); !r) {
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
  if (!out) {
    // An empty body never reached the sink: the file is still made, as for any 200 answer.
    if (auto r = open(); !r) return r;
  }
  if (auto r = out->Close(); !r) return r;
  if (written == 0) return base::Fail("downloaded file is empty");
  return {};
}

}  // namespace qm::printing
