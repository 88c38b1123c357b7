/*
 * Opens a serial port by path, sets its line parameters and hands the descriptor to a stream.
 * OpenSerial calls the local open, which takes the port for itself, applies the settings from
 * SerialSettings, raises the modem lines and discards old bytes. Until the stream takes over, a
 * guard closes the descriptor on every early return, which also drops the lock.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "wire/posix_util.h"
#include "wire/serial_posix.h"
#include "wire/wire.h"

namespace qm::wire {

namespace {

// termios takes its own speed codes, so only an exact match works: 9600 gives B9600, while 9601
// returns false and leaves *out unset.
bool speedFor(int baud, speed_t* out) {
  static constexpr struct {
    int baud;
    speed_t speed;
  } table[] = {
      {50, B50},         {75, B75},           {110, B110},         {134, B134},         {150, B150},
      {200, B200},       {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
      {2400, B2400},     {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
      {57600, B57600},   {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
      {576000, B576000}, {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
      {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
  };
  for (const auto& row : table) {
    if (row.baud == baud) {
      *out = row.speed;
      return true;
    }
  }
  return false;
}

bool sizeFor(int dataBits, tcflag_t* out) {
  switch (dataBits) {
    case 5: *out = CS5; return true;
    case 6: *out = CS6; return true;
    case 7: *out = CS7; return true;
    case 8: *out = CS8; return true;
    default: return false;
  }
}

// Closes the descriptor unless released.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  // Sets fd to -1 so that the destructor skips the close; 0 is a valid descriptor and is closed
  // like the others.
  int Release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

base::Result<std::shared_ptr<Stream>> open(const std::string& path, int baudRate, int dataBits,
                                           std::string_view parity, int stopBits) {
  // O_NONBLOCK keeps the open from waiting for a carrier signal, O_NOCTTY keeps the port from
  // becoming the controlling terminal, and O_CLOEXEC keeps programs started later from inheriting
  // it.
  FdGuard fd{::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
  if (fd.fd < 0) {
    switch (errno) {
      case ENOENT: case ENXIO: case ENODEV: return base::Fail(ErrSerialPortNotFound());
      case EBUSY: return base::Fail(ErrSerialPortBusy());
      default: return base::Fail(posix::Errno("open", errno));
    }
  }
  // Exclusive mode (below) does not stop a privileged process; the lock also covers other instances of this
  // program running as root.
  if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) {
    return base::Fail(errno == EWOULDBLOCK ? ErrSerialPortBusy() : posix::Errno("lock", errno));
  }
  termios current{};
  if (::tcgetattr(fd.fd, &current) != 0) return base::Fail(ErrInvalidSerialPort());
  // A refused speed or data size is reported as ErrInvalidSerialPort, like a failed tcsetattr; the
  // more exact text from SerialSettings does not reach the caller.
  auto t = posix::SerialSettings(current, baudRate, dataBits, parity, stopBits);
  if (!t || ::tcsetattr(fd.fd, TCSANOW, &*t) != 0) return base::Fail(ErrInvalidSerialPort());
  if (::ioctl(fd.fd, TIOCEXCL) != 0) return base::Fail(ErrInvalidSerialPort());
  // Pseudo-terminals and some adapters have no modem lines; the port works without them.
  int lines = TIOCM_DTR | TIOCM_RTS;
  (void)::ioctl(fd.fd, TIOCMBIS, &lines);
  // Bytes left over from an earlier user of the port would be taken for replies.
  ::tcflush(fd.fd, TCIOFLUSH);

  auto s = posix::NewTTYStream(fd.fd);
  fd.Release();  // the stream owns it now, also when it failed to start
  return s;
}

}  // namespace

base::Result<termios> posix::SerialSettings(const termios& current, int baudRate, int dataBits,
                                            std::string_view parity, int stopBits) {
  speed_t speed;
  tcflag_t size;
  // Zero asks for the default, so 0 and 0 mean 9600 with 8 data bits; this must come before the
  // lookups, which reject 0.
  if (baudRate == 0) baudRate = 9600;
  if (dataBits == 0) dataBits = 8;
  if (!speedFor(baudRate, &speed)) return base::Failf("unsupported speed {}", baudRate);
  if (!sizeFor(dataBits, &size)) return base::Failf("unsupported data bits {}", dataBits);
  termios t = current;
  ::cfmakeraw(&t);
  // cfmakeraw leaves CS8 set, and the size is a bit field: without clearing CSIZE first, adding
  // CS7 would still read as CS8.
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  // CLOCAL ignores the modem status lines, so a device that raises no carrier still works; CREAD
  // turns the receiver on.
  t.c_cflag |= size | CLOCAL | CREAD;
  t.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
  // PARODD has effect only together with PARENB. Text other than "odd" and "even", the empty
  // string included, means no parity.
  if (parity == "odd") {
    t.c_cflag |= PARENB | PARODD;
    t.c_iflag |= INPCK;
  } else if (parity == "even") {
    t.c_cflag |= PARENB;
    t.c_iflag |= INPCK;
  }
  // A value other than 2 gives one stop bit, 0 included.
  if (stopBits == 2) t.c_cflag |= CSTOPB;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  ::cfsetispeed(&t, speed);
  ::cfsetospeed(&t, speed);
  return t;
}

base::Result<std::shared_ptr<Stream>> OpenSerial(std::string_view port, int baudRate, int dataBits,
                                                 std::string_view parity, int stopBits) {
  // The copy supplies the terminating null that ::open needs and a string_view does not promise.
  auto s = open(std::string(port), baudRate, dataBits, parity, stopBits);
  if (!s) return base::Fail(base::Error::Wrapf(s.error(), "wire: open serial port {}", port));
  return s;
}

}  // namespace qm::wire
