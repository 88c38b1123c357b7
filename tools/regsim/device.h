// The simulated register: its receipt state and journal, shared by every connection, and the protocol
// sessions that serve one stream each.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "wire/stream.h"

namespace qm::regsim {

enum class Protocol { Elzab, Posnet };

// What the register does beyond accepting commands, chosen on the command line.
struct Behaviour {
  uint32_t status = 1;  // ELZAB status bits answered to "st\t" (bit 1 is added while a receipt is open)
  std::vector<std::pair<std::string, std::string>> refuse;  // command prefix, status to refuse it with
  std::vector<std::string> silent;                          // command prefixes never answered
  std::vector<std::string> badCRC;                          // command prefixes answered with a wrong checksum
  int split = 1;                                            // pieces each reply is written in
  std::chrono::milliseconds delay{0};                       // wait before each reply
  int closeAfter = 0;                                       // end a connection on its n-th frame (0: never)
};

// The readable record of what the register printed: each line goes to standard output and, when a file is
// given, is appended to it first.
class Journal {
 public:
  explicit Journal(int fileFd) : fileFd_(fileFd) {}
  void Write(const std::string& line);

 private:
  std::mutex mu_;
  int fileFd_;
};

// Device-wide receipt state: a receipt left open by one connection is still open for the next.
class Register {
 public:
  Register(Journal& journal, const Behaviour& b) : journal_(journal), b_(b) {}

  struct Answer {
    bool ok;
    std::string status;  // ELZAB: the reply's status ("SA" when accepted); Posnet: an error code
    std::string data;    // ELZAB: the reply's data
  };
  Answer Elzab(std::string_view command);
  Answer Posnet(std::string_view command);

 private:
  void note(const std::string& event);  // "receipt <n> <event>"

  std::mutex mu_;
  Journal& journal_;
  const Behaviour& b_;
  bool open_ = false;
  int receipt_ = 0;
};

// Serves one connection until the stream ends or ctx ends.
void Serve(const base::Context& ctx, Protocol p, wire::Stream& s, Register& reg, const Behaviour& b);

}  // namespace qm::regsim
