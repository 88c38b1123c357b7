// The callable through which the channels report events to the window.
#pragma once

#include <functional>
#include <string_view>

#include "base/json.h"

namespace qm::app {

// Carries an event name ("job:done") and its JSON payload. May be empty, which drops the event.
using EventFunc = std::function<void(std::string_view name, const base::Json& payload)>;

// f, or a function that drops every event when f is empty.
EventFunc orNoop(EventFunc f);

// The current Unix time in whole milliseconds: every "timestamp" sent to the server, and print job ids.
int64_t nowMillis();

}  // namespace qm::app
