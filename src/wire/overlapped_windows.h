// Internal to the Windows transports: a Stream over a handle opened for overlapped I/O (a socket or a COM
// port). Each Read and Write waits for its own operation next to an event that Close sets; Close cancels
// what is pending, waits until the operations have left, then closes the handle.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/win.h"
#include "wire/stream.h"

namespace qm::wire::win {

class OverlappedStream : public Stream {
 public:
  explicit OverlappedStream(HANDLE h);
  ~OverlappedStream() override;

  base::Result<size_t> Read(std::span<char> buf) override;
  base::Result<void> Write(std::string_view data) override;
  base::Result<void> Close() override;

 protected:
  HANDLE Handle() const { return h_; }
  // Starts one operation; false with the error in GetLastError() (ERROR_IO_PENDING included).
  virtual bool StartRead(char* buf, DWORD len, OVERLAPPED* ov) = 0;
  virtual bool StartWrite(const char* buf, DWORD len, OVERLAPPED* ov) = 0;
  // What a read that completed with no bytes means: the peer's end (a socket) or nothing yet (a port whose
  // read time-out ran out), in which case the read starts again.
  virtual bool ZeroReadIsEOF() const = 0;
  // Releases the handle; called once, after every operation has left.
  virtual DWORD CloseHandleNow() = 0;
  virtual std::string_view ReadOp() const { return "read"; }
  virtual std::string_view WriteOp() const { return "write"; }

 private:
  enum class Op { Read, Write };
  // One operation to its end; the byte count, ErrClosed when Close came first, or the system's error.
  base::Result<DWORD> Run(Op op, char* buf, DWORD len);
  bool Enter();
  void Leave();

  HANDLE h_;
  base::win::Handle closing_;  // set by Close
  std::mutex mu_;
  std::condition_variable idle_;
  int active_ = 0;
  bool closed_ = false;
};

}  // namespace qm::wire::win
