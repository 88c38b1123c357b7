// Fetches the PDF that a print request names into a fresh temporary file: a fixed number of attempts, a
// pause between them, a time limit per attempt; final failure is the application error "download_failed".
// The body goes straight to disk. Any thread may call; several downloads may run at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "httpc/httpc.h"
#include "logging/logger.h"
#include "printing/fileio.h"

namespace qm::printing {

class Downloader {
 public:
  explicit Downloader(logging::Logger log) : log_(std::move(log)) {}

  int Retries = 5;                                 // attempts
  std::chrono::milliseconds RetryDelay{1000};      // pause between two attempts
  std::chrono::milliseconds Timeout{10'000};       // one attempt's whole exchange

  // The path of a new temporary file ("kvprinter_*.pdf") holding the document; the caller removes it.
  // After a failure no file is left behind.
  base::Result<std::string> DownloadTemp(const base::Context& ctx, std::string_view url) const;
  // Fills the file at dest with the document; after a failure no file is left at dest. A Context that ends
  // stops the attempts.
  base::Result<void> Download(const base::Context& ctx, std::string_view url, const std::string& dest) const;
  // The attempts, into file: opened at dest by the first attempt that gets the document when not open yet,
  // then kept open and emptied for each later attempt. On success the file is closed.
  base::Result<void> runAttempts(const base::Context& ctx, std::string_view url, std::optional<OutFile>& file,
                                 const std::string& dest) const;
  // One attempt.
  base::Result<void> tryDownload(const base::Context& ctx, httpc::Client& client, std::string_view url,
                                 std::optional<OutFile>& file, const std::string& dest) const;

 private:
  logging::Logger log_;
};

// The User-Agent sent with every download.
inline constexpr std::string_view kUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";

}  // namespace qm::printing
