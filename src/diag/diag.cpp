/*
 * Builds the support report as one string, section by section, from what a Source supplies. A
 * printer list, port list, configuration or log that cannot be read becomes a line of text in its
 * place, so the rest of the report still appears. The log comes last, and kTailBytes bounds how
 * much of it is read.
 */
#include "diag/diag.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/timefmt.h"
#include "diag/platform.h"

namespace qm::diag {

namespace {

constexpr long kTailBytes = 256 * 1024;

// The key and its colon are padded to 22 columns: "os:" gets 19 blanks and then the separating
// one. A longer key is not cut but pushes its value to the right.
void KeyValue(std::string& out, std::string_view key, std::string_view value) {
  out += fmt::format("{:<22} {}\n", std::string(key) + ":", value);
}

void Section(std::string& out, std::string_view title) { out += fmt::format("\n=== {} ===\n", title); }

// Keeps a failed query apart from one that found nothing.
void ListSection(std::string& out, const base::Result<std::vector<std::string>>& items) {
  if (!items) {
    out += fmt::format("FAILED: {}\n", items.error().Text());
    return;
  }
  if (items->empty()) {
    out += "none found\n";
    return;
  }
  for (const auto& item : *items) out += fmt::format("  - {}\n", item);
}

std::string Errno(int err) { return std::strerror(err); }

}  // namespace

// The compiler that built the agent: the same on every platform.
std::string ToolchainName() {
#if defined(__clang__)
  return "clang";
#else
  return "gcc";
#endif
}

std::string ToolchainVersion() { return __VERSION__; }

std::string RedactToken(const std::string& token) {
  if (token.empty()) return "";
  // The four-byte prefix below would show such a token whole. A longer one, "abcdefghij", becomes
  // "abcd***(10 chars)".
  if (token.size() <= 4) return "***";
  return fmt::format("{}***({} chars)", token.substr(0, 4), token.size());
}

std::string LogTail(const std::string& path) {
  std::FILE* f = OpenForReading(path);
  if (f == nullptr) return fmt::format("cannot read log file: open {}: {}\n", path, Errno(errno));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(f, std::fclose);
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) != 0 || (size = std::ftell(f)) < 0) {
    return fmt::format("cannot stat log file: {}\n", Errno(errno));
  }
  // A log of 300000 bytes exceeds the 262144 allowed, so reading starts at offset 37856; one of
  // exactly 262144 bytes is read whole.
  bool cut = size > kTailBytes;
  if (std::fseek(f, cut ? size - kTailBytes : 0, SEEK_SET) != 0) {
    return fmt::format("cannot seek log file: {}\n", Errno(errno));
  }
  // The logger may still be appending: read no more than the tail that was measured.
  std::string data(static_cast<size_t>(cut ? kTailBytes : size), '\0');
  size_t got = std::fread(data.data(), 1, data.size(), f);
  // A short read without a stream error means the file ended early, and what was read is kept.
  if (got < data.size() && std::ferror(f)) return fmt::format("cannot read log file: {}\n", Errno(errno));
  data.resize(got);
  if (cut) {
    auto nl = data.find('\n');
    // The cut may fall inside a line, so everything up to the first line feed is dropped. With no
    // line feed nothing is kept but the note added below.
    data = nl == std::string::npos ? std::string() : data.substr(nl + 1);
    data = fmt::format("(truncated to the last {} KB)\n", kTailBytes / 1024) + data;
  }
  // A cut log holds at least the note by now, so this applies only to one read from its start.
  if (data.empty()) return "log file is empty\n";
  return data;
}

std::string ReportFileName(std::chrono::system_clock::time_point t) {
  time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm lt{};
  localtime_r(&tt, &lt);
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 give "2026-12".
  return fmt::format("kv-printer-diagnostics-{:04}-{:02}-{:02}-{:02}{:02}{:02}.txt", lt.tm_year + 1900, lt.tm_mon + 1,
                     lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
}

std::string Build(const Source& src) {
  std::string out = "Quillmark diagnostics report\n";
  out += fmt::format("generated: {}\n", base::RFC3339Seconds(std::chrono::system_clock::now()));

  Section(out, "Environment");
  KeyValue(out, "version", src.Version());
  KeyValue(out, "os", BuildPlatform());
  // The line is left out when the platform reports no version; the host name below is treated the
  // same way.
  if (auto v = OSVersion()) KeyValue(out, "os version", *v);
  KeyValue(out, ToolchainName(), ToolchainVersion());
  if (auto host = Hostname()) KeyValue(out, "hostname", *host);
  KeyValue(out, "config dir", src.ConfigDir());
  KeyValue(out, "log file", src.LogPath());

  Section(out, "Endpoints");
  for (const auto& [k, v] : src.Endpoints()) KeyValue(out, k, v);  // std::map: ascending byte order

  Section(out, "Connections");
  for (const auto& [k, v] : src.Statuses()) KeyValue(out, k, v);

  Section(out, "Print backend");
  auto [backend, details] = src.PrintBackend();
  KeyValue(out, "backend", backend);
  for (const auto& [k, v] : details) KeyValue(out, k, v);

  Section(out, "Printers on this system");
  ListSection(out, src.Printers());

  Section(out, "Serial ports");
  ListSection(out, src.SerialPorts());

  Section(out, "Configuration (token redacted)");
  // The Source must have hidden the token already, as its text is added unchanged.
  if (auto cfg = src.RedactedConfig()) {
    out += *cfg + "\n";
  } else {
    out += fmt::format("FAILED: {}\n", cfg.error().Text());
  }

  Section(out, "Log tail");
  out += LogTail(src.LogPath());
  return out;
}

}  // namespace qm::diag
