// A name lookup that does not end: the dial gives up at its limit and the client can still be destroyed.
// This program replaces getaddrinfo for the name "stuck.test" with one that waits until the test releases
// it, so no query leaves the machine.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "wsclient/wsclient.h"

namespace {

std::mutex mu;
std::condition_variable cv;
bool released = false;
int stuck = 0;  // lookups of the name waiting now

void Release() {
  std::lock_guard<std::mutex> g(mu);
  released = true;
  cv.notify_all();
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
  if (node != nullptr && std::string_view(node) == "stuck.test") {
    std::unique_lock<std::mutex> lk(mu);
    ++stuck;
    cv.notify_all();
    cv.wait(lk, [] { return released; });
    --stuck;
    cv.notify_all();
    return EAI_NONAME;
  }
  using Fn = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return real(node, service, hints, res);
}

TEST(WebSocketLookup, AStuckLookupNeitherOutlastsTheLimitNorBlocksShutdown) {
  std::mutex smu;
  std::condition_variable scv;
  std::vector<std::string> statuses;
  qm::wsclient::Config cfg;
  cfg.Name = "LookupTest";
  cfg.URL = "ws://stuck.test:9/socket";
  cfg.HandshakeTimeout = std::chrono::milliseconds(100);
  cfg.ReconnectInterval = std::chrono::hours(1);
  cfg.OnStatusChange = [&](const qm::wsclient::Status& s) {
    std::lock_guard<std::mutex> g(smu);
    statuses.push_back(s);
    scv.notify_all();
  };
  auto client = std::make_unique<qm::wsclient::Client>(cfg);
  client->Connect();

  // The attempt ends with the limit while the lookup still waits.
  {
    std::unique_lock<std::mutex> lk(smu);
    if (!scv.wait_for(lk, std::chrono::seconds(30), [&] { return statuses.size() >= 2; })) {
      Release();
      FAIL() << "the dial waited for the lookup";
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"connecting", "error"}));
  }
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(stuck, 1);
  }

  // Shutting the client down does not wait for the lookup either.
  auto destroyed = std::async(std::launch::async, [&] { client.reset(); });
  bool returned = destroyed.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  Release();
  destroyed.wait();
  EXPECT_TRUE(returned) << "destroying the client waited for the lookup";

  // The abandoned lookup ends on its own once the name service answers.
  std::unique_lock<std::mutex> lk(mu);
  cv.wait(lk, [] { return stuck == 0; });
}
