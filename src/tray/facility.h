// What the tray core needs from a platform's tray facility, and the core itself over any facility. The
// platform file (tray_linux.cpp, tray_windows.cpp) implements Facility and NewFacility.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "logging/logger.h"
#include "tray/icon.h"
#include "tray/tray.h"

namespace qm::tray {

class Facility {
 public:
  using ItemId = int;
  struct Hooks {
    std::function<void()> Ready;             // on the facility's thread, once it takes items
    std::function<void(ItemId)> Clicked;     // on the facility's thread
    std::function<void()> Activated;         // the icon itself was clicked (left button)
  };

  virtual ~Facility() = default;
  // Starts the facility's loop on a thread of its own and returns; Ready follows on that thread. An error
  // means there is no tray.
  virtual base::Result<void> Run(Hooks hooks) = 0;
  // Removes the icon and ends the loop; harmless twice and before Run. Later calls below do nothing.
  virtual void Quit() = 0;

  // The facility's thread only (inside Ready): the tooltip and the menu, top to bottom.
  virtual void SetTooltip(const std::string& text) = 0;
  virtual ItemId AddItem(const std::string& title, bool enabled) = 0;
  virtual void AddSeparator() = 0;

  // Any thread.
  virtual void SetIcon(const Picture& p) = 0;
  virtual void SetTitle(ItemId item, const std::string& title) = 0;
};

// The platform's facility; log carries "component" = "tray".
std::unique_ptr<Facility> NewFacility(logging::Logger log);

// The tray over a given facility (New uses the platform's).
std::unique_ptr<Tray> NewWithFacility(Actions actions, const i18n::Translator& t, logging::Logger log,
                                      std::unique_ptr<Facility> f);

// The status word of a connection status code in the translator's language; unknown codes read as
// "disconnected".
std::string statusLabel(const i18n::Translator& t, std::string_view code);

}  // namespace qm::tray
