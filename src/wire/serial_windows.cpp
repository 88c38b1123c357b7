// Serial ports on Windows: "\\.\COMn" opened exclusively for overlapped I/O, the line set through a DCB,
// and read time-outs that make a read return as soon as one byte is there. Close cancels a pending read.
#include <cwctype>

#include "wire/overlapped_windows.h"
#include "wire/wire.h"

namespace qm::wire {

namespace {

class PortStream final : public win::OverlappedStream {
 public:
  PortStream(HANDLE h, base::win::Handle claim) : OverlappedStream(h), claim_(std::move(claim)) {}
  ~PortStream() override { (void)Close(); }

 private:
  bool StartRead(char* buf, DWORD len, OVERLAPPED* ov) override { return ::ReadFile(Handle(), buf, len, nullptr, ov); }
  bool StartWrite(const char* buf, DWORD len, OVERLAPPED* ov) override {
    return ::WriteFile(Handle(), buf, len, nullptr, ov);
  }
  // A read whose (very long) time-out ran out just starts again.
  bool ZeroReadIsEOF() const override { return false; }
  DWORD CloseHandleNow() override {
    DWORD err = ::CloseHandle(Handle()) ? 0 : ::GetLastError();
    claim_.Reset();
    return err;
  }

  base::win::Handle claim_;
};



// "COM10" needs the device namespace; a name given with it already stays as it is.
std::wstring DevicePath(std::string_view port) {
  std::wstring w = base::win::Widen(port);
  if (w.rfind(L"\\\\.\\", 0) == 0) return w;
  return L"\\\\.\\" + w;
}

// Windows opens a COM port for one handle at a time; a named object per port also keeps out other
// instances of the agent where the driver does not enforce that (Wine's, for one).
base::Result<base::win::Handle> Claim(std::string_view port) {
  std::wstring name = L"Local\\kv-printer-serial-";
  for (wchar_t c : DevicePath(port).substr(4)) name += c == L'\\' ? L'_' : static_cast<wchar_t>(::towupper(c));
  base::win::Handle h(::CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
  if (!h.Valid()) return base::Fail(base::win::SysError("claim", ::GetLastError()));
  if (::GetLastError() == ERROR_ALREADY_EXISTS) return base::Fail(ErrSerialPortBusy());
  return h;
}

base::Result<std::shared_ptr<Stream>> open(std::string_view port, int baudRate, int dataBits, std::string_view parity,
                                           int stopBits) {
  auto claim = Claim(port);
  if (!claim) return base::Fail(claim.error());
  // Share mode 0: nobody else, this program included, can open the port while it is open.
  base::win::Handle h(::CreateFileW(DevicePath(port).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr));
  if (!h.Valid()) {
    switch (DWORD err = ::GetLastError()) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND: return base::Fail(ErrSerialPortNotFound());
      case ERROR_ACCESS_DENIED:
      case ERROR_SHARING_VIOLATION: return base::Fail(ErrSerialPortBusy());
      default: return base::Fail(base::win::SysError("open", err));
    }
  }
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(h.Get(), &dcb)) return base::Fail(ErrInvalidSerialPort());
  dcb.BaudRate = static_cast<DWORD>(baudRate == 0 ? 9600 : baudRate);
  dcb.ByteSize = static_cast<BYTE>(dataBits == 0 ? 8 : dataBits);
  dcb.fBinary = TRUE;
  dcb.fParity = parity == "odd" || parity == "even";
  dcb.Parity = parity == "odd" ? ODDPARITY : parity == "even" ? EVENPARITY : NOPARITY;
  dcb.StopBits = stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
  // No flow control of either kind; DTR and RTS raised.
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  if (dataBits != 0 && (dataBits < 5 || dataBits > 8)) return base::Fail(ErrInvalidSerialPort());
  if (!::SetCommState(h.Get(), &dcb)) return base::Fail(ErrInvalidSerialPort());
  // A read waits for its first byte without a limit, then returns once the line has been quiet for a
  // moment (or the buffer is full): replies arrive in one burst. Writes never time out.
  COMMTIMEOUTS t{};
  t.ReadIntervalTimeout = 20;
  if (!::SetCommTimeouts(h.Get(), &t)) return base::Fail(ErrInvalidSerialPort());
  // Bytes left over from an earlier user of the port would be taken for replies.
  ::PurgeComm(h.Get(), PURGE_RXCLEAR | PURGE_TXCLEAR);
  return std::shared_ptr<Stream>(std::make_shared<PortStream>(h.Release(), std::move(*claim)));
}

}  // namespace

base::Result<std::shared_ptr<Stream>> OpenSerial(std::string_view port, int baudRate, int dataBits,
                                                 std::string_view parity, int stopBits) {
  auto s = open(port, baudRate, dataBits, parity, stopBits);
  if (!s) return base::Fail(base::Error::Wrapf(s.error(), "wire: open serial port {}", port));
  return s;
}

}  // namespace qm::wire
