/*
 * Asks a release service for the latest release, decides whether it is newer than the running
 * version, and fetches its installer for this platform. Check turns the JSON answer into a
 * Release, which Download takes. Download first settles the expected SHA-256, then streams the
 * body into a new temp folder while hashing it, and returns the path only if the digests agree.
 * The last offered release is kept under mu_, where Latest reads it.
 */
#include "updater/updater.h"


#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/quote.h"
#include "updater/sha256.h"

namespace qm::updater {

namespace fs = std::filesystem;

namespace {

// A release object with many assets is tens of kilobytes; anything far beyond that is not one.
constexpr size_t kMaxReleaseBody = 1 << 20;
// A checksum list names a release's few files.
constexpr size_t kMaxChecksumsBody = 64 << 10;
constexpr size_t kMaxTagLength = 64;
constexpr std::string_view kChecksumsAsset = "SHA256SUMS";
// Install on Linux tests the package's folder for this same prefix before letting its helper
// delete it, so the two spellings must stay equal.
constexpr std::string_view kTempPrefix = "kv-printer-update";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// 64 digits are the 32 bytes of a SHA-256. Upper case is refused, so Sha256Digest and FindChecksum
// lower the text first, and digests can be compared as plain strings.
bool IsLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
  }
  return true;
}

// A version tag as release tools write them ("v2.3.0", "2.3.0-rc.1+build.5"); a tag outside this alphabet
// or longer than any version is not a release of ours.
bool PlausibleTag(std::string_view tag) {
  // An empty tag passes here; Check then treats it as no update.
  if (tag.size() > kMaxTagLength) return false;
  for (char c : tag) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '+' && c != '_' && c != '~') {
      return false;
    }
  }
  return true;
}


// Reads exactly n decimal digits from position at: "07" gives 7. A missing or non-digit character
// gives -1, which the lower bounds in PublishedTime reject.
int Digits(std::string_view s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// An RFC 3339 time as the service gives it, re-written with whole seconds and its own zone offset.
base::Result<std::string> PublishedTime(std::string_view t) {
  auto bad = [&] { return base::Failf("parsing time {} as RFC 3339", base::Quote(t)); };
  // The shortest accepted form, "2024-05-01T10:20:30Z", has 20 characters, so the size test must
  // come first: it keeps the fixed indexes in range. Second 60 admits a leap second.
  if (t.size() < 20 || Digits(t, 0, 4) < 0 || t[4] != '-' || Digits(t, 5, 2) < 1 || Digits(t, 5, 2) > 12 ||
      t[7] != '-' || Digits(t, 8, 2) < 1 || Digits(t, 8, 2) > 31 || (t[10] != 'T' && t[10] != 't') ||
      Digits(t, 11, 2) < 0 || Digits(t, 11, 2) > 23 || t[13] != ':' || Digits(t, 14, 2) < 0 ||
      Digits(t, 14, 2) > 59 || t[16] != ':' || Digits(t, 17, 2) < 0 || Digits(t, 17, 2) > 60) {
    return bad();
  }
  size_t i = 19;
  if (i < t.size() && t[i] == '.') {
    ++i;
    // A point needs at least one digit after it. The fraction is dropped, not rounded:
    // "10:20:30.987Z" becomes "10:20:30Z".
    size_t start = i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
    if (i == start) return bad();
  }
  std::string_view zone = t.substr(i);
  std::string out(t.substr(0, 19));
  out[10] = 'T';
  if (zone == "Z" || zone == "z") return out + "Z";
  // An offset such as "+02:00" is kept as it stands; the time is not converted to UTC.
  if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && Digits(zone, 1, 2) >= 0 &&
      Digits(zone, 1, 2) <= 23 && zone[3] == ':' && Digits(zone, 4, 2) >= 0 && Digits(zone, 4, 2) <= 59) {
    return out + std::string(zone);
  }
  return bad();
}

struct ghAsset {
  std::string Name;
  int64_t Size = 0;
  std::string BrowserDownloadURL;
  std::string Digest;
};

// DecodeRelease's result: PublishedAt is already rewritten by PublishedTime, while each asset's
// Digest is still the service's raw text.
struct ghRelease {
  std::string TagName;
  std::string Name;
  std::string Body;
  bool Draft = false;
  bool Prerelease = false;
  std::string HTMLURL;
  std::string PublishedAt;
  std::vector<ghAsset> Assets;
};

base::Result<ghRelease> DecodeRelease(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail(base::TypeError(*j, "release", "object"));
  ghRelease r;
  std::string published;
  // The list is built before the loop starts, so all the reads have run by the time the first
  // error is returned.
  for (auto res : {base::ReadString(*j, "tag_name", r.TagName, "tag_name"),
                   base::ReadString(*j, "name", r.Name, "name"), base::ReadString(*j, "body", r.Body, "body"),
                   base::ReadBool(*j, "draft", r.Draft, "draft"),
                   base::ReadBool(*j, "prerelease", r.Prerelease, "prerelease"),
                   base::ReadString(*j, "html_url", r.HTMLURL, "html_url"),
                   base::ReadString(*j, "published_at", published, "published_at")}) {
    if (!res) return base::Fail(res.error());
  }
  if (published.empty()) {
    r.PublishedAt = "0001-01-01T00:00:00Z";  // no time given: the zero time
  } else {
    auto t = PublishedTime(published);
    if (!t) return base::Fail(t.error());
    r.PublishedAt = *t;
  }
  // Absent or null assets leave the list empty, and for a newer version Check then reports that
  // there is no installer. Anything else that is not an array fails the decoding.
  if (const base::Json* assets = base::Member(*j, "assets"); assets != nullptr && !assets->is_null()) {
    if (!assets->is_array()) return base::Fail(base::TypeError(*assets, "assets", "[]asset"));
    for (const base::Json& a : *assets) {
      if (!a.is_object()) return base::Fail(base::TypeError(a, "assets", "asset"));
      ghAsset as;
      for (auto res : {base::ReadString(a, "name", as.Name, "assets.name"),
                       base::ReadInt(a, "size", as.Size, "assets.size"),
                       base::ReadString(a, "browser_download_url", as.BrowserDownloadURL,
                                        "assets.browser_download_url"),
                       base::ReadString(a, "digest", as.Digest, "assets.digest")}) {
        if (!res) return base::Fail(res.error());
      }
      r.Assets.push_back(std::move(as));
    }
  }
  return r;
}

// The hex of a "sha256:<hex>" digest; empty for any other form.
std::string Sha256Digest(std::string_view digest) {
  // The prefix must be lower case, the hex may be either. An empty result makes ExpectedSHA256
  // turn to the checksum list.
  if (!digest.starts_with("sha256:")) return "";
  std::string hex = Lower(digest.substr(7));
  return IsLowerHex64(hex) ? hex : "";
}

// The checksum a "SHA256SUMS" list gives for name ("<hex>  <name>" or "<hex> *<name>"), or "".
std::string FindChecksum(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    size_t nl = list.find('\n');
    std::string_view line = list.substr(0, nl);
    // The line is taken off the list before it is examined, so the continue below always moves on.
    // A last line without a newline empties the list.
    list = nl == std::string_view::npos ? std::string_view() : list.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    std::string hex = Lower(line.substr(0, sp));
    std::string_view file = line.substr(sp + 1);
    // Just one marker is removed, the second space or the star; what remains must equal the name
    // exactly, case included.
    if (file.starts_with(" ") || file.starts_with("*")) file.remove_prefix(1);
    // A matching name with a malformed hash does not end the search: a later line may still
    // answer.
    if (file == name && IsLowerHex64(hex)) return hex;
  }
  return "";
}

// A new folder "<parent>/kv-printer-update<random>", readable by its owner only.
base::Result<fs::path> MakeTempFolder(const std::string& parentDir) {
  std::error_code ec;
  fs::path parent = parentDir.empty() ? fs::temp_directory_path(ec) : base::FsPath(parentDir);
  if (ec) return base::Fail(fmt::format("mkdirtemp: {}", ec.message()));
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path dir = parent / fmt::format("{}{}", kTempPrefix, std::uniform_int_distribution<uint64_t>()(rd) % 1000000000);
    // create_directory is false when the name is taken: then another name is tried, never a foreign folder.
    if (fs::create_directory(dir, ec)) {
      fs::permissions(dir, fs::perms::owner_all, ec);
      return dir;
    }
    // Without an error the name was merely taken and the loop goes on. A real error, such as a
    // missing parent, would meet the next name too, so it ends the search.
    if (ec) return base::Fail(fmt::format("mkdirtemp {}: {}", base::PathText(dir), ec.message()));
  }
  return base::Fail(fmt::format("mkdirtemp {}: no free name", base::PathText(parent / kTempPrefix)));
}

}  // namespace

// Leaves out the download address, the checksum list's address and the digest, so a reader of this
// JSON learns what the release is but not where its file comes from.
base::Json ToJson(const Release& r) {
  return base::Json{{"version", r.Version},       {"notes", r.Notes},
                    {"assetName", r.AssetName},   {"assetSize", r.AssetSize},
                    {"publishedAt", r.PublishedAt}, {"pageUrl", r.PageURL}};
}

// Gives the numeric parts of a version: "v2.3.0-rc.1" becomes {2, 3, 0}. Everything from the first
// "-" or "+" is dropped, so suffixes play no part in comparisons. A piece that does not start with
// a digit counts as 0.
std::vector<uint64_t> splitVersion(std::string_view v) {
  v = base::TrimSpace(v);
  if (v.starts_with('v')) v.remove_prefix(1);
  v = v.substr(0, v.find_first_of("-+"));
  std::vector<uint64_t> out;
  while (true) {
    size_t dot = v.find('.');
    std::string_view piece = v.substr(0, dot);
    uint64_t n = 0;
    size_t digits = 0;
    while (digits < piece.size() && std::isdigit(static_cast<unsigned char>(piece[digits]))) ++digits;
    // Overlong numbers saturate rather than wrap: 99999999999999999999 is still the larger.
    if (digits > 0 && std::from_chars(piece.data(), piece.data() + digits, n).ec != std::errc()) n = UINT64_MAX;
    out.push_back(n);
    // Tested after the push, so the last piece is kept and even an empty text yields one part, 0.
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

// Returns -1, 0 or 1. Parts compare as numbers, so 2.10 is above 2.9, and the shorter version is
// padded with zeros, so 2.3 equals 2.3.0.
int CompareVersions(std::string_view a, std::string_view b) {
  auto x = splitVersion(a), y = splitVersion(b);
  for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    uint64_t p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

// For "linux" the name must end in the architecture, as "agent_2.3.0_amd64.deb" does for amd64;
// for "windows" the architecture is not looked at. Any other system matches nothing.
bool matchesAsset(std::string_view name, std::string_view os, std::string_view arch) {
  std::string n = Lower(name);
  if (os == "windows") return n.ends_with(".exe") || n.ends_with(".msi");
  if (os == "linux") return n.ends_with(fmt::format("_{}.deb", Lower(arch)));
  return false;
}

bool matchesPlatform(std::string_view name) { return matchesAsset(name, PlatformOS(), PlatformArch()); }

// Download joins the name to its temp folder, where a separator or ".." could lead out of it. Both
// slashes are refused on every platform, and so is ".." inside a name, as in "a..b.deb".
bool IsBareFileName(std::string_view name) {
  return !name.empty() && name.find_first_of("/\\") == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

void progressWriter::Write(std::string_view chunk) {
  // Counted even when nobody wants reports, because Download's sink compares written with total.
  written += static_cast<int64_t>(chunk.size());
  if (!report || total <= 0) return;
  // written * 100 stays far inside 64 bits for any file this side of an exabyte.
  int pct = static_cast<int>(written * 100 / total);
  // Only a rise in whole percent is reported: with a total of 1000, 15 and then 19 bytes both give
  // 1, so the second is silent.
  if (pct > last) {
    last = pct;
    report(pct);
  }
}

Updater::Updater(std::string repo, std::string current, std::optional<logging::Logger> log, Settings settings)
    : Repo(std::move(repo)),
      Current(std::move(current)),
      log_((log ? *log : logging::Default()).With("component", "updater")),
      settings_(std::move(settings)) {}

// Hands out a copy made under the lock, so a later Check cannot change it in the caller's hands. A
// Check that finds no update leaves the earlier release in place.
std::optional<Release> Updater::Latest() const {
  std::lock_guard<std::mutex> g(mu_);
  return latest_;
}

// Ends in an error, in nullopt when there is nothing to offer (draft, pre-release or no newer
// version), or in the release, which is also stored for Latest.
base::Result<std::optional<Release>> Updater::Check(const base::Context& ctx) {
  if (Repo.empty()) return base::Fail("update repository is not configured");

  httpc::Request req;
  req.URL = fmt::format("{}/repos/{}/releases/latest", settings_.APIBase, Repo);
  req.Header = {{"Accept", "application/vnd.github+json"}};
  req.Timeout = settings_.CheckTimeout;
  // The callbacks note here and in tooLarge why they stopped the transfer. These notes are
  // examined before resp, so the caller gets the exact reason and not a general contact failure.
  std::optional<int> refusedCode;
  std::string refusedStatus;
  req.OnResponse = [&](const httpc::Response& r) -> base::Result<void> {
    if (r.StatusCode == 200) return {};
    refusedCode = r.StatusCode;
    refusedStatus = r.Status;
    return base::Fail("status refused");
  };
  std::string body;
  bool tooLarge = false;
  auto sink = [&](std::string_view chunk) -> base::Result<void> {
    // Tested before appending, so body never outgrows the limit.
    if (body.size() + chunk.size() > kMaxReleaseBody) {
      tooLarge = true;
      return base::Fail("too large");
    }
    body.append(chunk);
    return {};
  };
  auto resp = settings_.NewClient()->Stream(ctx, req, sink);
  if (!refusedCode && resp && resp->StatusCode != 200) {
    refusedCode = resp->StatusCode;  // a refusal without a body never reached OnResponse
    refusedStatus = resp->Status;
  }
  if (refusedCode) {
    if (*refusedCode == 404) return base::Failf("no releases published for {}", Repo);
    return base::Failf("update server returned {}", refusedStatus);
  }
  if (tooLarge) return base::Failf("decode release: answer larger than {} bytes", kMaxReleaseBody);
  if (!resp) return base::Fail(base::Error::Wrap("contact update server", resp.error()));

  auto gh = DecodeRelease(body);
  if (!gh) return base::Fail(base::Error::Wrap("decode release", gh.error()));
  // Comes before the tag test, so a draft with an odd tag is simply nothing to offer, not an
  // error.
  if (gh->Draft || gh->Prerelease) return std::nullopt;
  if (!PlausibleTag(gh->TagName)) return base::Failf("decode release: tag_name {} is not a version", base::Quote(gh->TagName));

  std::string version = gh->TagName.starts_with('v') ? gh->TagName.substr(1) : gh->TagName;
  // A tag of just "v" leaves an empty version. An equal or older release is not offered, so Check
  // never proposes a step down.
  if (version.empty() || CompareVersions(version, Current) <= 0) {
    log_.Info("no update available", {{"current", Current}, {"latest", version}});
    return std::nullopt;
  }
  Release rel{.Version = version, .Notes = gh->Body, .PublishedAt = gh->PublishedAt, .PageURL = gh->HTMLURL};
  bool found = false;
  for (const ghAsset& a : gh->Assets) {
    // The first fitting asset wins, so the release's order decides between an .exe and an .msi.
    // The loop still runs on, since the checksum list may come later.
    if (!found && matchesPlatform(a.Name)) {
      rel.AssetName = a.Name;
      rel.AssetURL = a.BrowserDownloadURL;
      rel.AssetSize = a.Size;
      rel.AssetSHA256 = Sha256Digest(a.Digest);
      found = true;
    }
    if (a.Name == kChecksumsAsset) rel.ChecksumsURL = a.BrowserDownloadURL;
  }
  if (!found) return base::Failf("release {} has no installer for {}", version, PlatformOS());
  {
    // Only the store is guarded. Request and decoding run outside the lock, so Latest never waits
    // for the network.
    std::lock_guard<std::mutex> g(mu_);
    latest_ = rel;
    checkedAt_ = std::chrono::system_clock::now();
  }
  log_.Info("update available", {{"current", Current}, {"latest", version}, {"asset", rel.AssetName}});
  return rel;
}

// Prefers the digest given with the asset and fetches the list only when there is none. Having
// neither is an error, so Download never proceeds without a checksum.
base::Result<std::string> Updater::ExpectedSHA256(const base::Context& ctx, const Release& rel) {
  if (!rel.AssetSHA256.empty()) {
    // Check stores either 64 lower-case hex digits or nothing, so this catches a Release filled in
    // some other way.
    if (!IsLowerHex64(rel.AssetSHA256)) return base::Failf("malformed SHA-256 for {}", rel.AssetName);
    return rel.AssetSHA256;
  }
  if (rel.ChecksumsURL.empty()) return base::Failf("no SHA-256 checksum published for {}", rel.AssetName);
  httpc::Request req;
  req.URL = rel.ChecksumsURL;
  req.Timeout = settings_.CheckTimeout;
  std::string list;
  auto sink = [&](std::string_view chunk) -> base::Result<void> {
    if (list.size() + chunk.size() > kMaxChecksumsBody) {
      return base::Failf("{} larger than {} bytes", kChecksumsAsset, kMaxChecksumsBody);
    }
    list.append(chunk);
    return {};
  };
  auto resp = settings_.NewClient()->Stream(ctx, req, sink);
  if (!resp) return base::Fail(base::Error::Wrap(fmt::format("fetch {}", kChecksumsAsset), resp.error()));
  // No OnResponse is set for this request, so the status is tested here, before an error page
  // could be searched as a checksum list.
  if (resp->StatusCode != 200) return base::Failf("fetch {}: server returned {}", kChecksumsAsset, resp->Status);
  std::string hex = FindChecksum(list, rel.AssetName);
  if (hex.empty()) return base::Failf("no SHA-256 checksum published for {}", rel.AssetName);
  return hex;
}

// Name and checksum are settled before the transfer, so a release that cannot be verified costs no
// download. On success the new folder stays for the caller, holding the returned file.
base::Result<std::string> Updater::Download(const base::Context& ctx, const Release& rel,
                                            const std::function<void(int)>& progress) {
  // The name comes from the release service: only a plain file name may become a file of ours.
  if (!IsBareFileName(rel.AssetName)) {
    return base::Failf("download update: installer name {} is not a plain file name", base::Quote(rel.AssetName));
  }
  auto want = ExpectedSHA256(ctx, rel);
  if (!want) return base::Fail(base::Error::Wrap("download update", want.error()));

  httpc::Request req;
  req.URL = rel.AssetURL;
  req.Timeout = settings_.DownloadTimeout;

  std::optional<base::Error> early;  // refused status, or the folder or file that could not be made
  std::optional<fs::path> dir;
  fs::path file;
  std::ofstream out;
  // Closes the file first, because Windows may refuse to delete an open one. Errors of the removal
  // are dropped in favour of the failure being reported, and resetting dir makes a second call
  // harmless.
  auto removeDir = [&] {
    out.close();
    std::error_code ec;
    if (dir) fs::remove_all(*dir, ec);
    dir.reset();
  };
  auto open = [&]() -> base::Result<void> {
    auto made = MakeTempFolder(settings_.TempDir);
    if (!made) return base::Fail(made.error());
    // Set before the file is opened, so removeDir also clears a folder whose file could not be
    // created.
    dir = *made;
    file = *dir / base::FsPath(rel.AssetName);
    out.open(file, std::ios::binary | std::ios::trunc);
    if (!out) return base::Failf("open {}: cannot create file", base::PathText(file));
    return {};
  };
  progressWriter pw{.total = rel.AssetSize, .report = progress};
  Sha256 hash;
  req.OnResponse = [&](const httpc::Response& r) -> base::Result<void> {
    if (r.StatusCode != 200) {
      early = base::Error(fmt::format("download update: server returned {}", r.Status));
      return base::Fail(*early);
    }
    // A positive Content-Length replaces the release's AssetSize as the total; a missing or
    // unreadable one leaves AssetSize in force.
    for (const auto& [k, v] : r.Header) {
      int64_t n = 0;
      if (Lower(k) == "content-length" && std::from_chars(v.data(), v.data() + v.size(), n).ec == std::errc() &&
          n > 0) {
        pw.total = n;
      }
    }
    // Made only after a 200, so a refused download leaves no folder behind.
    if (auto o = open(); !o) {
      early = o.error();
      return base::Fail(*early);
    }
    return {};
  };
  auto sink = [&](std::string_view chunk) -> base::Result<void> {
    // More than announced cannot be the file the release describes (and would drive progress past 100).
    if (pw.total > 0 && pw.written + static_cast<int64_t>(chunk.size()) > pw.total) {
      return base::Failf("more data than the stated {} bytes", pw.total);
    }
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!out) return base::Failf("write {}: write failed", base::PathText(file));
    // Hash and file take the same chunks in the same order. Progress comes last, so a chunk whose
    // write failed is not counted.
    hash.Update(chunk);
    pw.Write(chunk);
    return {};
  };
  auto resp = settings_.NewClient()->Stream(ctx, req, sink);
  if (early) {
    removeDir();
    return base::Fail(*early);
  }
  if (!resp) {
    removeDir();
    return base::Fail(base::Error::Wrap("download update", resp.error()));
  }
  // A refusal that never reached OnResponse has made no folder, so there is nothing to remove.
  if (resp->StatusCode != 200) return base::Failf("download update: server returned {}", resp->Status);
  // Nothing has been hashed in this case, so the digest below is that of zero bytes and matches
  // only an empty file's checksum.
  if (!dir) {
    // An empty body never reached OnResponse.
    if (auto o = open(); !o) {
      removeDir();
      return base::Fail(o.error());
    }
  }
  out.close();
  // Closing flushes the last buffered bytes, so a full disk may show only here. The digest could
  // not reveal it: it covers the bytes received, not those stored.
  if (!out) {
    removeDir();
    return base::Failf("download update: write {}: close failed", base::PathText(file));
  }
  std::string got = hash.HexDigest();
  // Both sides are lower-case hex, so plain comparison is enough. The empty text HexDigest can
  // return on Windows never matches, as the expected value has 64 digits.
  if (got != *want) {
    removeDir();
    return base::Failf("download update: checksum mismatch for {}: expected sha256 {}, got {}", rel.AssetName,
                       *want, got);
  }
  log_.Info("update downloaded", {{"path", base::PathText(file)}});
  return base::PathText(file);
}

}  // namespace qm::updater
