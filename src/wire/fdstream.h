// Streams over POSIX file descriptors, for the transports and for tools and tests that already hold one
// (a socket pair, an accepted connection, the master side of a pseudo-terminal).
#pragma once

#include <memory>

#include "wire/stream.h"

namespace qm::wire {

// Adopts a connected stream socket. Close shuts the socket down, which ends a blocked Read or Write at once,
// then closes the descriptor.
std::shared_ptr<Stream> NewSocketStream(int fd);

// Adopts a terminal or any descriptor that poll() can watch. Read and Write wait in poll() together with a
// wake-up pipe that Close signals.
std::shared_ptr<Stream> NewPollStream(int fd);

}  // namespace qm::wire
