// Register transports: a TCP connection or a serial port, each handed over as a Stream; and the list of the
// machine's serial ports for the settings screen and the diagnostics report.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "wire/stream.h"

namespace qm::wire {

// The time-out used when DialTCP is given none.
inline constexpr std::chrono::seconds DefaultDialTimeout{5};

// "host:port", or "[host]:port" when host holds a ":" (an IPv6 literal).
std::string DialAddress(std::string_view host, int port);

// Opens a TCP connection to host and port; host names are resolved, IPv4 and IPv6 both allowed. Gives up
// after timeout (zero or less means DefaultDialTimeout) or when ctx ends.
// Errors read "wire: dial <address>: <cause>".
base::Result<std::shared_ptr<Stream>> DialTCP(const base::Context& ctx, std::string_view host, int port,
                                              std::chrono::milliseconds timeout);

// The serial facility's own errors; compare with Error::Is.
const base::Error& ErrSerialPortBusy();      // "Serial port busy": another program has the port
const base::Error& ErrSerialPortNotFound();  // "Serial port not found"
const base::Error& ErrInvalidSerialPort();   // "Invalid serial port": not a port, or it refused the settings
const base::Error& ErrEnumeratingPorts();    // "Could not enumerate serial ports"

// Opens a serial port for exclusive use: raw bytes, no flow control, DTR and RTS raised, reads that wait
// without a time-out. baudRate 0 means 9600, dataBits 0 means 8; parity "odd" or "even" (exactly), anything
// else none; stopBits 2 gives two stop bits, any other value one.
// Errors read "wire: open serial port <port>: <cause>".
base::Result<std::shared_ptr<Stream>> OpenSerial(std::string_view port, int baudRate, int dataBits,
                                                 std::string_view parity, int stopBits);

// The machine's serial ports as names to open (sorted device paths on Linux; on Windows the COM names in
// the registry's order). No ports is an empty list, not an error; a failed
// listing is ErrEnumeratingPorts.
base::Result<std::vector<std::string>> ListSerialPorts();

}  // namespace qm::wire
