// One agent per settings folder. The first agent holds an exclusive lock on "agent.lock" in the folder (the
// kernel releases it when the process ends, however it ends) and listens on the socket "agent.sock" beside it
// (readable by the user alone) for a second launch's request to show the window. Two agents on one folder
// would each run the fiscal queue and print every receipt twice, so the lock is taken before anything
// starts.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace qm::ui {

inline constexpr std::string_view kLockFile = "agent.lock";
inline constexpr std::string_view kSocketFile = "agent.sock";

class Instance {
 public:
  // Releases the lock and removes the socket.
  virtual ~Instance() = default;
  // Answers show requests from now on, each by calling onShow on a thread of the instance's own. Requests
  // made before this call wait for it.
  virtual base::Result<void> Serve(std::function<void()> onShow) = 0;
};

// Takes the folder's lock and starts listening. nullptr when another agent holds the lock; an error when
// the lock or the socket cannot be used.
base::Result<std::unique_ptr<Instance>> Claim(const std::string& dir);

// Asks the agent that holds dir's lock to show its window; succeeds once it has taken the request.
base::Result<void> AskToShow(const base::Context& ctx, const std::string& dir);

}  // namespace qm::ui
