// The window: the separate program quillmark-window, which shows the page. The agent starts it when the
// window must be shown and hands it a single-use page address on its standard input (never on its command
// line, where every user could read it); while it runs, a "show" line raises it. The program ends when the
// user closes the window or its input ends; the agent reaps it and keeps running.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "logging/logger.h"

namespace qm::ui {

class Window {
 public:
  // Ends the window's input (which closes it) and reaps the program.
  virtual ~Window() = default;
  // Starts the program with a fresh address, or asks the running one to come forward. Any thread.
  virtual void Show() = 0;
};

// The launcher for `program`; ticketURL gives a fresh single-use address for each start.
std::unique_ptr<Window> NewWindow(std::string program, std::function<std::string()> ticketURL, logging::Logger log);

// quillmark-window beside the running executable, else on PATH; "" when there is none.
std::string FindWindowProgram();

// True when a window can be shown: DISPLAY or WAYLAND_DISPLAY is set.
bool HaveDisplay();

}  // namespace qm::ui
