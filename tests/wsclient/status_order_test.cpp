// The owner always ends up told the client's real status, whichever thread changes it while another is
// still telling the owner about the previous change.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "wsclient/wsclient.h"

TEST(WebSocketStatus, ADisconnectDuringTheStatusChangeIsToldLast) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> told;  // in the order the owner finished taking them in
  bool first = true;
  std::unique_ptr<qm::wsclient::Client> client;
  qm::wsclient::Config cfg;
  cfg.Name = "StatusTest";
  cfg.URL = "ws://127.0.0.1:1/socket";  // nothing listens: each attempt fails at once
  cfg.ReconnectInterval = std::chrono::hours(1);
  cfg.OnStatusChange = [&](const qm::wsclient::Status& s) {
    bool disconnectNow = false;
    {
      std::lock_guard<std::mutex> g(mu);
      disconnectNow = s == "connecting" && first;
      first = false;
    }
    // Another thread disconnects while this change is still being taken in.
    if (disconnectNow) std::thread([&] { client->Disconnect(); }).join();
    std::lock_guard<std::mutex> g(mu);
    told.push_back(s);
    cv.notify_all();
  };
  client = std::make_unique<qm::wsclient::Client>(cfg);
  client->Connect();
  {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return told.size() >= 2; });
  }
  client.reset();
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back(), "disconnected");
  EXPECT_EQ(told.front(), "connecting");
}
