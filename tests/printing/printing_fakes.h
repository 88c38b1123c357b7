// Test fixtures for the print manager: a backend that records what it is asked to print, and a private
// temporary folder standing in for the system's one.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>

#include "capture_log.h"
#include "printing/backend.h"

namespace qm::printing {

class FakeBackend final : public Backend {
 public:
  struct Call {
    Options opts;
    std::string content;  // the file's bytes at the moment of printing
  };

  std::vector<Printer> printers;
  std::optional<base::Error> listError;
  std::optional<base::Error> failWith;

  std::map<std::string, std::string> Details(const base::Context&) const override { return {{"state", "ok"}}; }
  base::Result<std::vector<Printer>> List(const base::Context&) const override {
    if (listError) return base::Fail(*listError);
    return printers;
  }
  std::string Name() const override { return "Fake"; }
  base::Result<void> Print(const base::Context&, const Options& opts) const override {
    std::ifstream in(opts.PDFPath, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    {
      std::lock_guard<std::mutex> g(mu_);
      calls_.push_back({opts, content});
    }
    if (!in.is_open()) return base::Fail("file to print is missing: " + opts.PDFPath);
    if (failWith) return base::Fail(*failWith);
    return {};
  }

  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<Call> calls_;
};

// A fresh folder set as TMPDIR for the test's lifetime.
class TempDirFixture {
 public:
  TempDirFixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qm-print-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    dir_ = tmpl;
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  ~TempDirFixture() {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& Path() const { return dir_; }
  // Points TMPDIR at a folder that does not exist, so that no temporary file can be made; returns it.
  std::string Missing() const {
    std::string missing = (dir_ / "missing").string();
    ::setenv("TMPDIR", missing.c_str(), 1);
    return missing;
  }
  bool Empty() const { return std::filesystem::is_empty(dir_); }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    return out;
  }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> saved_;
};

}  // namespace qm::printing
