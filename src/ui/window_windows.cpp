// The window on Windows (the browser's app mode on the page server) belongs to the Windows desktop, which
// is not part of this build: the agent runs with its page server only, as with "--serve".
#include "ui/window.h"

namespace qm::ui {

std::unique_ptr<Window> NewWindow(std::string, std::function<std::string()>, logging::Logger log) {
  log.Warn("the window is not available on Windows in this build; open the page server's address instead");
  return nullptr;
}

std::string FindWindowProgram() { return ""; }

bool HaveDisplay() { return false; }

}  // namespace qm::ui
