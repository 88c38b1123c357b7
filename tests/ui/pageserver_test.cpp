// Who the page server lets in: the secret, the single-use tickets, the session cookie, the Origin of the
// bridge, the bound address; and that what it refuses is logged without the secret.
#include <gtest/gtest.h>

#include "logging/logging.h"
#include "ui/assets/assets.h"
#include "ui/page_client.h"
#include "ui/pageserver.h"

#include <filesystem>
#include <unistd.h>

using namespace std::chrono_literals;
using qm::base::Json;
using qm::uitest::Bridge;
using qm::uitest::Get;
using qm::uitest::Headers;
namespace fs = std::filesystem;

namespace {

// Gives each test a running page server whose bridge handler echoes the operation and its
// arguments, so a reply shows exactly what reached it. The port, origin and secret are read back
// from the server.
class PageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's log folders.
    dir_ = fs::temp_directory_path() / ("qm-pageserver-" + std::to_string(::getpid()));
    logs_.emplace(qm::logging::New(dir_.string(), false));
    auto s = qm::ui::ListenPage({.Log = logs_->Log}, [](std::string_view op, const Json& args) -> qm::base::Result<Json> {
      return Json{{"op", op}, {"args", args}};
    });
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    port_ = server_->Port();
    origin_ = "http://127.0.0.1:" + std::to_string(port_);
    // The 3 skips "?t=" itself, leaving what follows it to the end of the URL.
    secret_ = server_->URL().substr(server_->URL().find("?t=") + 3);
  }
  void TearDown() override {
    // The server goes before its log folder is deleted; logs_ outlives both, as it is a member of
    // the fixture.
    server_.reset();
    fs::remove_all(dir_);
  }

  // Every refusal logged so far, as text.
  std::string Refusals() const {
    // If the entries can't be had the text is empty, and a check that something is absent would
    // pass by itself. The tests therefore also look for a refusal that must be there.
    std::string out;
    for (const auto& e : logs_->Ring->Entries().value_or(std::vector<qm::logging::Entry>{})) {
      if (e.Message == "page request refused") out += e.ToJson().dump() + "\n";
    }
    return out;
  }

  fs::path dir_;
  std::optional<qm::logging::Logging> logs_;
  std::unique_ptr<qm::ui::PageServer> server_;
  uint16_t port_ = 0;
  std::string origin_, secret_;
};

}  // namespace

TEST_F(PageServerTest, TheSecretAndTicketsBuyTheCookieOnce) {
  EXPECT_EQ(server_->URL(), origin_ + "/?t=" + secret_);
  // At four bits a character, as in hexadecimal, 32 characters carry 128 bits.
  EXPECT_GE(secret_.size(), 32u) << "at least 128 bits";

  auto first = Get(port_, "/?t=" + secret_);
  EXPECT_EQ(first.Status, 302);
  EXPECT_EQ(first.Headers["location"], "/");
  std::string setCookie = first.Headers["set-cookie"];
  EXPECT_NE(setCookie.find("HttpOnly"), std::string::npos) << setCookie;
  EXPECT_NE(setCookie.find("SameSite=Strict"), std::string::npos) << setCookie;
  EXPECT_NE(setCookie.find("Path=/"), std::string::npos) << setCookie;
  std::string cookie = qm::uitest::CookieFrom(first);

  auto page = Get(port_, "/", {{"Cookie", cookie}});
  EXPECT_EQ(page.Status, 200);
  EXPECT_EQ(page.Headers["content-type"], "text/html");
  EXPECT_EQ(page.Body, std::string(qm::ui::assets::Find("/")->Data));
  // With a valid cookie a missing file is a plain 404; the 403 is kept for requests that aren't
  // let in.
  EXPECT_EQ(Get(port_, "/no-such-file.js", {{"Cookie", cookie}}).Status, 404);

  std::string ticketURL = server_->TicketURL();
  ASSERT_TRUE(ticketURL.starts_with(origin_ + "/?ticket=")) << ticketURL;
  // Cuts off the origin and leaves "/?ticket=" plus the ticket. That prefix is 9 characters long,
  // which is why substr(9) below yields the bare ticket.
  std::string target = ticketURL.substr(origin_.size());
  auto redeemed = Get(port_, target);
  EXPECT_EQ(redeemed.Status, 302);
  EXPECT_EQ(Get(port_, "/", {{"Cookie", qm::uitest::CookieFrom(redeemed)}}).Status, 200);

  // Requests that must get 403 and no cookie. The wrong secret has the right length, so only its
  // content differs, and the reused ticket relies on the same target having been redeemed above.
  struct Case {
    std::string name, target;
    Headers headers;
  } refused[] = {
      {"no secret", "/", {}},
      {"wrong secret", "/?t=" + std::string(secret_.size(), '0'), {}},
      {"short secret", "/?t=" + secret_.substr(0, 8), {}},
      {"reused ticket", target, {}},
      {"unknown ticket", "/?ticket=" + std::string(64, 'a'), {}},
      {"wrong cookie", "/", {{"Cookie", "qm_session=" + std::string(64, 'f')}}},
      {"secret as cookie", "/", {{"Cookie", "qm_session=" + secret_}}},
  };
  for (const auto& c : refused) {
    auto r = Get(port_, c.target, c.headers);
    EXPECT_EQ(r.Status, 403) << c.name;
    EXPECT_EQ(r.Headers.count("set-cookie"), 0u) << c.name;
  }
  std::string log = Refusals();
  EXPECT_NE(log.find("no session cookie"), std::string::npos) << log;
  EXPECT_NE(log.find("unknown or used ticket"), std::string::npos) << log;
  // The "secret as cookie" row sent the whole secret in a refused request, and the "reused ticket"
  // row the whole ticket, so both had a chance to end up in the log.
  EXPECT_EQ(log.find(secret_), std::string::npos) << log;
  EXPECT_EQ(log.find(target.substr(9)), std::string::npos) << "the ticket is not logged: " << log;
}

TEST_F(PageServerTest, TheBridgeNeedsTheSecretAndItsOwnOrigin) {
  std::string cookie = qm::uitest::CookieFrom(Get(port_, "/?t=" + secret_));
  // The cookie or the secret in the URL will do, but either needs the exact origin as well. The
  // refused rows each spoil one part of a request that would open: localhost, for one, is the same
  // machine but a different origin string.
  struct Case {
    std::string name, target;
    Headers headers;
    bool opens;
  } cases[] = {
      {"cookie and origin", "/bridge", {{"Cookie", cookie}, {"Origin", origin_}}, true},
      {"secret and origin", "/bridge?t=" + secret_, {{"Origin", origin_}}, true},
      {"no secret", "/bridge", {{"Origin", origin_}}, false},
      {"wrong secret", "/bridge?t=" + std::string(secret_.size(), '1'), {{"Origin", origin_}}, false},
      {"no origin", "/bridge", {{"Cookie", cookie}}, false},
      {"foreign origin", "/bridge", {{"Cookie", cookie}, {"Origin", "http://evil.example"}}, false},
      {"other port", "/bridge", {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:1"}}, false},
      {"localhost origin", "/bridge", {{"Cookie", cookie}, {"Origin", "http://localhost:" + std::to_string(port_)}}, false},
      {"other path", "/ws", {{"Cookie", cookie}, {"Origin", origin_}}, false},
  };
  for (const auto& c : cases) {
    auto b = Bridge::Open(port_, c.target, c.headers);
    EXPECT_EQ(b.has_value(), c.opens) << c.name << ": " << (b ? "opened" : b.error().Text());
    if (!b) {
      // The status is in the text only when the handshake was answered, so a failed connect,
      // reported as "connect: ...", can't pass for a refusal.
      EXPECT_NE(b.error().Text().find("status 403"), std::string::npos) << c.name << ": " << b.error().Text();
      continue;
    }
    // Each row opens a new Bridge whose ids start at 1, hence the fixed id in the expected reply.
    Json reply = (*b)->Call("Echo", {1, "two"});
    EXPECT_EQ(reply, (Json{{"id", 1}, {"ok", true}, {"result", {{"op", "Echo"}, {"args", {1, "two"}}}}})) << c.name;
  }
  EXPECT_NE(Refusals().find("bridge from a foreign origin"), std::string::npos);
  EXPECT_EQ(Refusals().find(secret_), std::string::npos);
}

// Checks that one broadcast reaches two open pages with the same content, then that the port can't
// be reached through a second loopback address.
TEST_F(PageServerTest, EventsGoToEveryPageAndOnlyLoopbackListens) {
  std::vector<std::unique_ptr<Bridge>> pages;
  for (int i = 0; i < 2; ++i) {
    auto b = Bridge::Open(port_, "/bridge?t=" + secret_, {{"Origin", origin_}});
    ASSERT_TRUE(b) << b.error().Text();
    pages.push_back(std::move(*b));
  }
  // A call on each page proves both are registered before the event goes out.
  for (auto& p : pages) EXPECT_EQ(p->Call("Ping")["ok"], true);
  server_->Broadcast("job:done", Json{{"id", 7}});
  for (auto& p : pages) {
    // The search covers frames already received, so it doesn't matter if the event came before
    // this call. WaitEvent has checked that "event" exists before the lambda reads it.
    auto e = p->WaitEvent([](const Json& f) { return f["event"] == "job:done"; });
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (Json{{"event", "job:done"}, {"payload", {{"id", 7}}}}));
  }
  // Bound to 127.0.0.1 alone: another loopback address of this machine finds nothing there.
  EXPECT_EQ(Get(port_, "/", {}, "127.0.0.2").Status, 0);
}
