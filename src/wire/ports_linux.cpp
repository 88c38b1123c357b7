#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "wire/ports_linux.h"
#include "wire/wire.h"

namespace qm::wire {

namespace linux_ports {

namespace fs = std::filesystem;

namespace {

// The 8250 driver registers placeholder ports whether or not a UART is there; their type reads 0.
bool placeholder(const fs::path& dir) {
  std::ifstream f(dir / "type");
  int type = -1;
  return f >> type && type == 0;
}

}  // namespace

base::Result<std::vector<std::string>> List(const std::string& sysClassTTY) {
  std::vector<std::string> ports;
  std::error_code ec;
  if (!fs::exists(sysClassTTY, ec)) return ports;  // no tty class at all: no serial ports
  fs::directory_iterator it(sysClassTTY, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    // Only terminals backed by a device are ports; virtual consoles and pseudo-terminals have none.
    std::error_code dec;
    if (!fs::exists(dir / "device", dec) || placeholder(dir)) continue;
    ports.push_back("/dev/" + dir.filename().string());
  }
  if (ec) return base::Fail(ErrEnumeratingPorts());
  std::sort(ports.begin(), ports.end());
  return ports;
}

}  // namespace linux_ports

base::Result<std::vector<std::string>> ListSerialPorts() { return linux_ports::List("/sys/class/tty"); }

}  // namespace qm::wire
