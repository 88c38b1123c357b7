// Internal to the POSIX transports.
#pragma once

#include <memory>

#include "wire/stream.h"

namespace qm::wire::posix {

// A stream over an open terminal descriptor that lifts its exclusive mode on Close.
base::Result<std::shared_ptr<Stream>> NewTTYStream(int fd);

}  // namespace qm::wire::posix
