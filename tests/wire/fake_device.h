// A scripted register on the far end of a socket pair: it collects every frame the link sends (STX to ETX)
// and answers as the test says.
#pragma once

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "wire/ezlab/ezlab.h"
#include "wire/fdstream.h"

namespace qm::testsupport {

// Two threads share this object: the one started by the constructor runs loop(), which reads,
// records and answers, while the test waits and inspects through the const methods. mu_ guards
// frames_ and hungUp_, and cv_ is signalled after either changes.
class FakeDevice {
 public:
  struct Action {
    std::vector<std::string> chunks;  // written one after another, gap apart
    bool hangup = false;              // then the device closes its end
  };
  // Gets each frame and its position (from 1).
  using Script = std::function<Action(const std::string& frame, int n)>;

  explicit FakeDevice(Script script, std::chrono::milliseconds gap = std::chrono::milliseconds(0))
      : script_(std::move(script)), gap_(gap), run_(base::Context::WithCancel(base::Context::Background())) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    link_ = wire::NewSocketStream(sv[0]);
    dev_ = wire::NewSocketStream(sv[1]);
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeDevice() {
    // cancel() cuts short a gap between chunks and Close() ends a Read that still waits; without
    // them join() could block for good.
    run_.cancel();
    (void)dev_->Close();
    thread_.join();
  }

  std::shared_ptr<wire::Stream> Link() const { return link_; }

  std::vector<std::string> Frames() const {
    std::lock_guard<std::mutex> g(mu_);
    return frames_;
  }

  bool WaitFrames(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return frames_.size() >= n; });
  }

  // hungUp_ is set by Hangup() alone. When the link's side closes, loop() just returns and this
  // wait runs into its timeout.
  bool WaitHungUp(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return hungUp_; });
  }

  // Sends bytes that answer nothing in particular.
  void Send(std::string_view bytes) { (void)dev_->Write(bytes); }

  // The end is closed before the flag is set, so a test woken by WaitHungUp finds the device's
  // Close already done.
  void Hangup() {
    (void)dev_->Close();
    std::lock_guard<std::mutex> g(mu_);
    hungUp_ = true;
    cv_.notify_all();
  }

 private:
  void loop() {
    std::array<char, 4096> chunk;
    std::string buf;
    for (;;) {
      auto n = dev_->Read(chunk);
      if (!n) return;
      buf.append(chunk.data(), *n);
      // One Read may bring part of a frame or several, so complete frames are taken out until none
      // is left, and the rest stays in buf for the next Read.
      for (;;) {
        auto ex = wire::ezlab::ExtractFrame(buf);
        if (!ex.frame) {
          buf = std::string(ex.rest);
          break;
        }
        std::string frame(*ex.frame);
        buf = std::string(ex.rest);
        int pos;
        {
          std::lock_guard<std::mutex> g(mu_);
          frames_.push_back(frame);
          pos = static_cast<int>(frames_.size());
        }
        cv_.notify_all();
        // The script runs without mu_ held, so it may call Frames() itself, and the frame is
        // recorded before any answer goes out. A null script answers nothing.
        Action a = script_ ? script_(frame, pos) : Action{};
        for (size_t i = 0; i < a.chunks.size(); ++i) {
          // Three chunks make two sleeps; nothing delays the first.
          if (i > 0 && gap_.count() > 0 && run_.ctx.Sleep(gap_)) return;
          if (!dev_->Write(a.chunks[i])) return;
        }
        if (a.hangup) {
          Hangup();
          return;
        }
      }
    }
  }

  Script script_;
  std::chrono::milliseconds gap_;
  base::Context::WithCancelResult run_;
  std::shared_ptr<wire::Stream> link_, dev_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> frames_;
  bool hungUp_ = false;
  std::thread thread_;
};

}  // namespace qm::testsupport
