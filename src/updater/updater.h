// Self-update: asks the release service for the repository's latest release, decides by numeric version
// order whether it is newer than the running agent, picks the installer this platform installs, downloads it
// into a fresh "kv-printer-update…" folder with progress, and starts it.
//
// Nothing unverified is ever started: the installer must carry a SHA-256, either the service's own asset
// digest ("sha256:<hex>") or a line of a "SHA256SUMS" asset of the same release. The download is hashed as it
// streams; a missing or mismatching checksum removes the folder and fails the download.
//
// The platform parts (which asset a platform installs, how it is started) live in install_<platform>.cpp:
// install_linux.cpp hands a .deb to apt-get in a helper detached from the agent; install_windows.cpp starts
// an .exe or .msi.
//
// Any thread may call any operation; Check may run from the watcher and from the window at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "httpc/httpc.h"
#include "logging/logger.h"

namespace qm::updater {

// What the window is told about an available update.
struct Release {
  std::string Version;      // the tag without its leading "v"
  std::string Notes;        // the release's description as written
  std::string AssetName;    // the installer's file name
  std::string AssetURL;     // never serialised
  int64_t AssetSize = 0;    // as the service states it
  std::string PublishedAt;  // RFC 3339, whole seconds, with the zone offset the service gave
  std::string PageURL;
  // The installer's expected SHA-256 in lower-case hex, from the asset's digest; empty when it has none.
  std::string AssetSHA256;  // never serialised
  // The release's "SHA256SUMS" asset, consulted when the installer has no digest of its own; empty if none.
  std::string ChecksumsURL;  // never serialised
};

// {"version", "notes", "assetName", "assetSize", "publishedAt", "pageUrl"}.
base::Json ToJson(const Release& r);

// Limits and places an Updater uses; the defaults are the product's.
struct Settings {
  std::string APIBase = "https://api.github.com";  // root of the release service's REST API
  std::chrono::milliseconds CheckTimeout = std::chrono::seconds(20);
  std::chrono::milliseconds DownloadTimeout = std::chrono::minutes(30);
  std::string TempDir;  // where "kv-printer-update…" folders are made; empty: the system's temporary folder
  std::string LogDir;   // where the install helper writes its output; empty: the temporary folder
  // The agent started again when an install fails (and when the installed one is not where the package puts
  // it); empty: this very program.
  std::string Relaunch;
  // Where the package puts the agent, started after a successful install.
  std::string Installed = "/usr/bin/quillmark";
  // The Windows Installer program that runs an .msi; empty: msiexec.exe in the system folder.
  std::string Msiexec;
  // Makes the HTTP client of one check or download.
  std::function<std::shared_ptr<httpc::Client>()> NewClient = httpc::NewClient;
};

// The counter every received chunk of a download passes through.
struct progressWriter {
  int64_t written = 0;
  int64_t total = 0;  // 0 or less: the size is not stated
  int last = 0;       // the last percentage reported
  std::function<void(int)> report;

  // Counts the chunk and reports the whole percentage when it rose; never 0, never with an unknown size.
  void Write(std::string_view chunk);
};

class Updater {
 public:
  // An empty repo means updates are not configured. No logger: the default one; "component" is "updater".
  Updater(std::string repo, std::string current, std::optional<logging::Logger> log = std::nullopt,
          Settings settings = {});

  const std::string Repo;
  const std::string Current;

  // The latest release when it is newer than Current and has an installer for this platform (remembered for
  // Latest); nothing when there is no newer release or the latest is a draft or a pre-release.
  base::Result<std::optional<Release>> Check(const base::Context& ctx);
  // The release the last successful Check found newer, if any.
  std::optional<Release> Latest() const;

  // Downloads and verifies the release's installer; returns its path inside a new "kv-printer-update…"
  // folder. progress (may be empty) sees whole, strictly rising percentages on this thread. On any failure
  // the folder is gone.
  base::Result<std::string> Download(const base::Context& ctx, const Release& rel,
                                     const std::function<void(int)>& progress);
  // Starts installing a downloaded installer and returns once it has been started; the agent is expected to
  // quit shortly after. Defined per platform.
  base::Result<void> Install(const std::string& path);

 private:
  base::Result<std::string> ExpectedSHA256(const base::Context& ctx, const Release& rel);

  logging::Logger log_;
  Settings settings_;
  mutable std::mutex mu_;
  std::optional<Release> latest_;
  base::SysTime checkedAt_{};
};

// -1 when a is older than b, 0 when equal, 1 when newer; numbers compared position by position.
int CompareVersions(std::string_view a, std::string_view b);
// "v2.10.0-beta" → {2, 10, 0}: a leading "v" and any "-"/"+" suffix dropped, each piece's leading digits.
std::vector<uint64_t> splitVersion(std::string_view v);

// Whether a release asset is the installer of the given platform: on "windows" an .exe or .msi, on "linux"
// a .deb for the architecture (Debian's name, "amd64"). Letter case is ignored.
bool matchesAsset(std::string_view name, std::string_view os, std::string_view arch);
// matchesAsset for the running platform.
bool matchesPlatform(std::string_view name);
// The running platform: "linux" or "windows", and its architecture in the package system's words.
std::string_view PlatformOS();
std::string_view PlatformArch();

// Whether name is a bare file name that is safe to create in a folder: not empty, no "/" or "\", no "..".
bool IsBareFileName(std::string_view name);

}  // namespace qm::updater
