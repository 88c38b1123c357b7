// The byte stream that the register transports produce and the register links consume.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/error.h"

namespace qm::wire {

// The error of Read and Write once the stream has been closed on this side.
const base::Error& ErrClosed();
// The error of Read once the other side has ended the connection.
const base::Error& ErrEOF();

// One connection to a device. One task reads while another writes; Close may come from any task.
// Read and Write take no Context: Close is what ends them, and each register operation closes its stream
// on the way out whatever happens.
class Stream {
 public:
  virtual ~Stream() = default;
  // Blocks until at least one byte has arrived and returns how many were stored in buf (at least 1).
  // Fails once the stream is closed (ErrClosed), ended by the peer (ErrEOF) or broken.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  // Sends all of data or fails.
  virtual base::Result<void> Write(std::string_view data) = 0;
  // Releases the connection; a Read or Write blocked in another task returns with ErrClosed. Only the first
  // call does anything and reports its outcome; later calls return no error.
  virtual base::Result<void> Close() = 0;
};

}  // namespace qm::wire
