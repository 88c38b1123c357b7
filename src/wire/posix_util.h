// Small helpers shared by the POSIX transport files.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::wire::posix {

// "<op>: <system error text>", the text in lower case as network errors are usually written.
base::Error Errno(std::string_view op, int err);

// A pipe whose read end poll() watches next to a device; Signal makes it readable for good.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  bool Ok() const { return rd_ >= 0; }
  int Fd() const { return rd_; }
  int Errno() const { return err_; }
  void Signal();

 private:
  int rd_ = -1, wr_ = -1, err_ = 0;
};

}  // namespace qm::wire::posix
