// Shared pieces of the application tests: a settings store in a temporary folder and an event recorder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/events.h"
#include "config/config.h"

namespace qm::app::testing {

class TempConfig {
 public:
  TempConfig() {
    dir_ = std::filesystem::temp_directory_path() /
           ("qm-app-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    store = config::NewManager(dir_.string(), logging::Default());
    (void)store->Load();
  }
  ~TempConfig() { std::filesystem::remove_all(dir_); }
  void Set(const std::function<void(config::Config&)>& change) {
    config::Config c = store->Get();
    change(c);
    auto r = store->Save(c);
    if (!r) ADD_FAILURE() << "save settings: " << r.error().Text();
  }
  std::shared_ptr<config::Manager> store;

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path dir_;
};

struct Event {
  std::string Name;
  base::Json Payload;
};

class Recorder {
 public:
  EventFunc Func() {
    return [this](std::string_view name, const base::Json& payload) {
      std::lock_guard<std::mutex> g(mu_);
      events_.push_back({std::string(name), payload});
    };
  }
  std::vector<Event> Events() const {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(e.Name);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace qm::app::testing
