// The tray icon and its menu: three status lines, five commands, and a small coloured marker on the icon
// that tells at a glance whether both server connections are up. One narrow interface; the platform file
// (StatusNotifierItem over D-Bus on Linux, Shell_NotifyIconW on Windows) implements it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "i18n/i18n.h"
#include "logging/logging.h"

namespace qm::tray {

// What the menu's commands do. Each runs on a task of the tray's own, never on the caller of SetStatus.
// Ready runs once the menu exists (the bridge answers with SetStatus).
struct Actions {
  std::function<void()> Show;
  std::function<void()> TestCash;
  std::function<void()> Reconnect;
  std::function<void()> OpenLogs;
  std::function<void()> Quit;
  std::function<void()> Ready;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Puts the icon up; a second call does nothing. An error means the agent runs without a tray.
  virtual base::Result<void> Start() = 0;
  // Removes the icon; harmless twice.
  virtual void Stop() = 0;
  // Records the two connection status codes and the register flag; once the menu exists, re-titles the
  // status lines and swaps the icon. Any thread.
  virtual void SetStatus(const std::string& printer, const std::string& cash, bool elzab) = 0;
  // Re-titles every item in the translator's current language. Any thread.
  virtual void Retranslate() = 0;
};

// The platform's tray, not yet started.
std::unique_ptr<Tray> New(Actions actions, const i18n::Translator& t, logging::Logger log);

}  // namespace qm::tray
