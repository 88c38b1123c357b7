// Internal to the POSIX transports.
#pragma once

#include <termios.h>

#include <memory>
#include <string_view>

#include "wire/stream.h"

namespace qm::wire::posix {

// A stream over an open terminal descriptor that lifts its exclusive mode on Close.
base::Result<std::shared_ptr<Stream>> NewTTYStream(int fd);

// The terminal settings for a serial port: current with raw mode, no flow control, one-byte reads without a
// time-out and the given line settings, mapped as OpenSerial describes. Fails for a speed or a number of
// data bits that the port cannot take.
base::Result<termios> SerialSettings(const termios& current, int baudRate, int dataBits, std::string_view parity,
                                     int stopBits);

}  // namespace qm::wire::posix
