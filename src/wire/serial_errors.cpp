// The serial errors both platforms' transports report.
#include "wire/wire.h"

namespace qm::wire {

// Each of these errors is built on its function's first call, which C++ makes thread-safe, and
// later calls return the same object, so the references stay valid while the program runs.
const base::Error& ErrSerialPortBusy() {
  static const base::Error e("Serial port busy");
  return e;
}

const base::Error& ErrSerialPortNotFound() {
  static const base::Error e("Serial port not found");
  return e;
}

const base::Error& ErrInvalidSerialPort() {
  static const base::Error e("Invalid serial port");
  return e;
}

const base::Error& ErrEnumeratingPorts() {
  static const base::Error e("Could not enumerate serial ports");
  return e;
}

}  // namespace qm::wire
