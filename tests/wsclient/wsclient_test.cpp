// The WebSocket client against real loopback servers: a scripted Beast server, a CONNECT proxy and TLS
// with throw-away certificates.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "support/refusing_port.h"
#include "wsclient/capture_log.h"
#include "wsclient/test_servers.h"
#include "wsclient/wsclient.h"

using namespace qm;
using namespace qm::wsclient;
using namespace qm::testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// This bounds how long a missing event can hold up a test. The waits return as soon as their
// condition holds, so the length is paid only on failure.
constexpr auto kWait = 10s;  // generous bound for events that normally take milliseconds

// Records what the client reports through its callbacks.
struct Recorder {
  // Guards both vectors. The callbacks fill them on the client's side while the test thread reads,
  // so neither may be touched without this lock.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> statuses;
  std::vector<Message> messages;

  // The callbacks capture this, so the recorder must outlive the client; the tests declare it
  // before the client for that reason. A test that then replaces OnMessage gets nothing in
  // messages, while statuses are still recorded.
  Config Make(const std::string& url, const CaptureLog& log, std::chrono::milliseconds interval) {
    Config cfg;
    cfg.Name = "TestWebSocket";
    cfg.URL = url;
    cfg.ReconnectInterval = interval;
    cfg.Log = log.Logger();
    cfg.OnStatusChange = [this](const Status& s) {
      std::lock_guard<std::mutex> g(mu);
      statuses.push_back(s);
      cv.notify_all();
    };
    cfg.OnMessage = [this](Client&, const Message& m) {
      std::lock_guard<std::mutex> g(mu);
      messages.push_back(m);
      cv.notify_all();
    };
    return cfg;
  }
  // Waits until status s has been reported n times.
  bool WaitStatus(std::string_view s, int n = 1, std::chrono::milliseconds limit = kWait) {
    // The predicate is checked before sleeping, so a status reported before this call still
    // counts. The count covers the recorder's whole life: WaitStatus("connected", 2) asks for the
    // second connection ever, not for two more from now.
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, limit, [&] { return std::count(statuses.begin(), statuses.end(), s) >= n; });
  }
  bool WaitMessages(size_t n, std::chrono::milliseconds limit = kWait) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, limit, [&] { return messages.size() >= n; });
  }
  // Returns a copy made under the lock, so the caller can compare and walk it while further
  // callbacks append.
  std::vector<std::string> Statuses() {
    std::lock_guard<std::mutex> g(mu);
    return statuses;
  }
  std::vector<Message> Messages() {
    std::lock_guard<std::mutex> g(mu);
    return messages;
  }
};

using Seq = std::vector<std::string>;

// A status is reported only when it changes.
void ExpectNoRepeats(const Seq& s) {
  // Starting at 1 compares each entry with the one before it; an empty or one-entry sequence
  // passes.
  for (size_t i = 1; i < s.size(); ++i) EXPECT_NE(s[i], s[i - 1]) << "status reported twice at " << i;
}

// Polls state that has no notification to wait on, such as Client::Running. The predicate runs at
// least once and again after each sleep, before the deadline is looked at, so a condition that
// comes true during the last sleep still succeeds.
template <typename Pred>
bool Eventually(Pred p, std::chrono::milliseconds limit = kWait) {
  auto end = Clock::now() + limit;
  while (!p()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Takes the next frame off the session, so successive calls walk through what the client sent. A
// timeout yields a marker text, which fails the caller's comparison readably instead of
// dereferencing an empty optional.
std::string Frame(const std::shared_ptr<WsSession>& s) {
  auto f = s->Next(kWait);
  return f ? f->Data : "<no frame>";
}

// The process id keeps parallel test processes apart and the counter keeps calls within one
// process apart. The caller removes the file.
std::string TempFile(const std::string& content) {
  static std::atomic<int> n{0};
  auto path = std::filesystem::temp_directory_path() /
              ("qm-wsclient-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + ".pem");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before its path is handed out.
  std::ofstream(path) << content;
  return path.string();
}

}  // namespace

// Follows one connection from creation to Disconnect, then checks the same story three ways: what
// the server saw, what the callbacks reported and what was logged.
TEST(WsClient, StatusSequenceMessagesAndLogRecords) {
  WsServer server;
  CaptureLog log;
  Recorder rec;
  Config cfg = rec.Make(server.URL("/ws/print?x=1"), log, 200ms);
  cfg.OnConnected = [](Client& c) { EXPECT_TRUE(c.SendText("token-1")); };
  Client client(cfg);
  EXPECT_EQ(client.Status(), "disconnected");
  EXPECT_FALSE(client.Running());

  client.Connect();
  auto s = server.WaitSession(1, kWait);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Target(), "/ws/print?x=1");
  EXPECT_EQ(Frame(s), "token-1");  // OnConnected runs before any frame is read
  // The server can see the session before the client has reported it, so the status is awaited
  // before it is read directly.
  ASSERT_TRUE(rec.WaitStatus("connected"));
  EXPECT_EQ(client.Status(), "connected");
  EXPECT_EQ(client.ReconnectAttempts(), 0);

  s->Send(R"({"type":"ping"})");
  s->Send("hello");
  s->Send(R"({"type":"print_label","data":{"pdf_url":"http://127.0.0.1/x.pdf"}})");
  // Longer than the logged excerpt: the message must arrive with all 300 characters, while the log
  // record checked below holds the first 100.
  std::string longText(300, 'z');
  s->Send(longText);
  ASSERT_TRUE(rec.WaitMessages(4));
  auto msgs = rec.Messages();
  EXPECT_EQ(msgs[0].Type, "ping");
  EXPECT_EQ(msgs[1].Type, "text");
  EXPECT_EQ(msgs[1].Raw, "hello");
  EXPECT_EQ(msgs[2].Type, "print_label");
  // Data holds the JSON text of the "data" member, not a parsed value, so the comparison is with a
  // string.
  EXPECT_EQ(msgs[2].Data, R"({"pdf_url":"http://127.0.0.1/x.pdf"})");
  EXPECT_EQ(msgs[3].Raw, longText);

  EXPECT_TRUE(client.SendJSON("pong", base::Json{{"timestamp", 5}}));
  EXPECT_EQ(Frame(s), R"({"type":"pong","data":{"timestamp":5}})");
  EXPECT_TRUE(client.SendJSON("hello"));
  EXPECT_EQ(Frame(s), R"({"type":"hello","data":null})");
  // NaN has no JSON form, so encoding fails and SendJSON returns false although the connection is
  // up. The next send shows that the connection survives this.
  EXPECT_FALSE(client.SendJSON("bad", base::Json{{"x", std::nan("")}}));
  EXPECT_TRUE(client.SendText("after"));
  EXPECT_EQ(Frame(s), "after");  // nothing was sent for the unencodable message

  client.Disconnect();
  // Read without waiting: Disconnect has to change the status before it returns, even if the task
  // is still winding down.
  EXPECT_EQ(client.Status(), "disconnected");
  ASSERT_TRUE(s->WaitClosed(kWait));
  EXPECT_EQ(s->CloseCode(), std::optional<uint16_t>(1000));  // a closing handshake, not a dropped socket
  // Waiting for the task to end comes before the log is copied, since the task writes its last
  // record while it stops.
  ASSERT_TRUE(Eventually([&] { return !client.Running(); }));
  EXPECT_EQ(rec.Statuses(), (Seq{"connecting", "connected", "disconnected"}));

  // The log records, in order, with their attributes.
  struct Want {
    // An empty key means that the record has no attribute to compare, and value is then ignored.
    std::string msg, key;
    base::Json value;
    logging::Level level = logging::Level::Info;
  } wants[] = {
      {"connecting", "url", server.URL("/ws/print?x=1")},
      {"connected successfully", "", nullptr},
      {"message received", "type", "ping"},
      {"text message received", "text", "hello"},
      {"message received", "type", "print_label"},
      {"text message received", "text", std::string(100, 'z')},
      {"message sent", "type", "pong"},
      {"message sent", "type", "hello"},
      {"failed to marshal message", "type", "bad", logging::Level::Error},
  };
  auto entries = log.Entries();
  // Position just after the last match. Records that are not wanted are skipped, but the search
  // never goes back, so order is enforced: the second "message received" is looked for after the
  // "hello" record and must therefore be the print_label one.
  size_t at = 0;
  for (const auto& w : wants) {
    while (at < entries.size() && entries[at].Message != w.msg) ++at;
    // Has to be an ASSERT, because the next line indexes entries with at.
    ASSERT_LT(at, entries.size()) << "missing or out of order: " << w.msg;
    const auto& e = entries[at++];
    EXPECT_EQ(e.Level, w.level) << w.msg;
    EXPECT_EQ(e.Attrs["component"], "TestWebSocket") << w.msg;
    if (!w.key.empty()) {
      EXPECT_EQ(e.Attrs[w.key], w.value) << w.msg;
    }
  }
  // Disconnect closes the link and then logs; the task logs the end of its reading meanwhile, so these two
  // come last in either order.
  for (const char* last : {"disconnected", "connection closed"}) {
    // Both searches start from the same place and leave at alone, which is what allows either
    // order.
    auto it = std::find_if(entries.begin() + at, entries.end(), [&](const auto& e) { return e.Message == last; });
    ASSERT_NE(it, entries.end()) << "missing or out of order: " << last;
    EXPECT_EQ(it->Attrs["component"], "TestWebSocket") << last;
  }
  ASSERT_EQ(log.With("failed to marshal message").size(), 1u);
  EXPECT_TRUE(log.With("failed to marshal message")[0].Attrs.contains("error"));
  ASSERT_EQ(log.With("connection closed").size(), 1u);
  EXPECT_TRUE(log.With("connection closed")[0].Attrs.contains("error"));
}

// Losing the TCP connection and receiving a close frame must lead to the same recovery: one wait
// of the interval, then a new connection.
TEST(WsClient, ReconnectsAfterDropAtTheInterval) {
  enum class How { DropSocket, CloseFrame };
  for (How how : {How::DropSocket, How::CloseFrame}) {
    SCOPED_TRACE(how == How::DropSocket ? "socket dropped" : "close frame");
    WsServer server;
    CaptureLog log;
    Recorder rec;
    constexpr auto interval = 400ms;
    Client client(rec.Make(server.URL(), log, interval));
    client.Connect();
    auto s1 = server.WaitSession(1, kWait);
    ASSERT_TRUE(s1);
    ASSERT_TRUE(rec.WaitStatus("connected"));

    // Taken before the connection is ended, so the measured time includes the client's whole wait.
    // Only the lower bound is checked; a slow machine cannot fail it.
    auto dropped = Clock::now();
    if (how == How::DropSocket) {
      s1->Drop();
    } else {
      s1->Close(1001);
    }
    auto s2 = server.WaitSession(2, kWait);
    ASSERT_TRUE(s2);
    EXPECT_GE(Clock::now() - dropped, interval);
    ASSERT_TRUE(rec.WaitStatus("connected", 2));
    // A lost connection goes straight to "reconnecting", with neither "disconnected" nor "error"
    // in between.
    EXPECT_EQ(rec.Statuses(), (Seq{"connecting", "connected", "reconnecting", "connected"}));
    EXPECT_EQ(client.ReconnectAttempts(), 0);  // reset by the new connection
    auto recon = log.With("reconnecting");
    ASSERT_EQ(recon.size(), 1u);
    EXPECT_EQ(recon[0].Attrs["attempt"], 1);
    if (how == How::CloseFrame) {
      // Waiting for the close first gives the client's answering frame time to arrive before it is
      // asked about.
      ASSERT_TRUE(s1->WaitClosed(kWait));
      EXPECT_TRUE(s1->CloseAnswered());  // the client echoed the close by itself
    }
  }
}

// The port refuses connections at first and is later taken over by a real server, so one client
// goes through repeated failures and then success on the same URL.
TEST(WsClient, RefusedConnectionsCountAttemptsUntilTheServerComes) {
  testsupport::RefusingPort refusing;
  ASSERT_TRUE(refusing.Ok());
  uint16_t port = refusing.Port();
  CaptureLog log;
  Recorder rec;
  Client client(rec.Make("ws://127.0.0.1:" + std::to_string(port) + "/", log, 100ms));
  client.Connect();
  ASSERT_TRUE(log.Wait("connection failed", 3));
  ASSERT_TRUE(log.Wait("reconnecting", 2));
  // A lower bound, because the client goes on retrying every 100 ms while the test reads the
  // counter.
  EXPECT_GE(client.ReconnectAttempts(), 2);

  auto recon = log.With("reconnecting");
  // Attempts are numbered from 1 without gaps, so record 0 carries 1, record 1 carries 2, and so
  // on.
  for (size_t i = 0; i < recon.size(); ++i) EXPECT_EQ(recon[i].Attrs["attempt"], static_cast<int>(i + 1));
  for (const auto& e : log.With("connection failed")) {
    EXPECT_EQ(e.Level, logging::Level::Error);
    EXPECT_NE(e.Attrs["error"].get<std::string>().find("connect 127.0.0.1:" + std::to_string(port)),
              std::string::npos)
        << e.Attrs["error"];
  }

  // The port must be given up before the server below can bind it.
  refusing.Release();
  WsServer server(WsServer::Options{.Port = port});
  ASSERT_TRUE(server.WaitSession(1, kWait));
  ASSERT_TRUE(rec.WaitStatus("connected"));
  EXPECT_EQ(client.ReconnectAttempts(), 0);
  Seq got = rec.Statuses();
  ExpectNoRepeats(got);
  // connecting, error, then reconnecting and error in turn, then connected.
  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ(got[0], "connecting");
  // Index 0 and the last entry are checked separately. In between, odd places are failures and
  // even places retries: 1 is "error", 2 "reconnecting", 3 "error". The entry before the final
  // "connected" must thus be a "reconnecting".
  for (size_t i = 1; i + 1 < got.size(); ++i) EXPECT_EQ(got[i], i % 2 == 1 ? "error" : "reconnecting") << i;
  EXPECT_EQ(got.back(), "connected");
}

TEST(WsClient, DisconnectThenConnectWhileTheTaskLives) {
  WsServer server;
  CaptureLog log;
  Recorder rec;
  constexpr auto interval = 500ms;
  Config cfg = rec.Make(server.URL(), log, interval);
  // A tick count rather than a time point, in an atomic, because the callback writes it and the
  // test thread reads it.
  std::atomic<int64_t> reconnectAt{0};
  // Called on the connection task itself, so the task is certainly alive when Connect clears the flag.
  cfg.OnMessage = [&](Client& c, const Message& m) {
    if (m.Raw == "reconnect") {
      // Noted before Disconnect, so the time measured later cannot come out shorter than the
      // client's wait.
      reconnectAt = Clock::now().time_since_epoch().count();
      // Both calls run on the task that they control, so neither may wait for that task to end; it
      // would wait for itself.
      c.Disconnect();
      c.Connect();
    }
  };
  Client client(cfg);
  client.Connect();
  auto s1 = server.WaitSession(1, kWait);
  ASSERT_TRUE(s1);
  s1->Send("reconnect");
  auto s2 = server.WaitSession(2, kWait);
  ASSERT_TRUE(s2);
  // Both sides are in ticks of Clock, hence the cast of the interval.
  EXPECT_GE(Clock::now().time_since_epoch().count() - reconnectAt.load(),
            std::chrono::duration_cast<Clock::duration>(interval).count());
  EXPECT_EQ(s1->CloseCode(), std::optional<uint16_t>(1000));
  ASSERT_TRUE(rec.WaitStatus("connected", 2));
  // The living task carries on, so the second dial is reported as "reconnecting" and comes after
  // the interval. A fresh task would report "connecting", as the next test expects.
  EXPECT_EQ(rec.Statuses(), (Seq{"connecting", "connected", "disconnected", "reconnecting", "connected"}));
  ASSERT_EQ(log.With("reconnecting").size(), 1u);
  EXPECT_EQ(log.With("reconnecting")[0].Attrs["attempt"], 1);
}

TEST(WsClient, DisconnectThenConnectAfterTheTaskEnded) {
  WsServer server;
  CaptureLog log;
  Recorder rec;
  Client client(rec.Make(server.URL(), log, 1h));  // a carried-on task would wait an hour
  client.Connect();
  ASSERT_TRUE(server.WaitSession(1, kWait));
  ASSERT_TRUE(rec.WaitStatus("connected"));
  client.Disconnect();
  // Without this wait, Connect could find the old task still alive and take the path of the
  // previous test, and the second session would not come within kWait.
  ASSERT_TRUE(Eventually([&] { return !client.Running(); }));
  client.Connect();
  ASSERT_TRUE(server.WaitSession(2, kWait));
  ASSERT_TRUE(rec.WaitStatus("connected", 2));
  // The second "connecting" marks a fresh task that dials at once, not a retry.
  EXPECT_EQ(rec.Statuses(), (Seq{"connecting", "connected", "disconnected", "connecting", "connected"}));
  EXPECT_TRUE(log.With("reconnecting").empty());
}

TEST(WsClient, TwoConnectCallsStartOneTask) {
  WsServer server;
  CaptureLog log;
  Recorder rec;
  auto made = New(rec.Make(server.URL(), log, 200ms));
  Client& client = *made;
  EXPECT_EQ(client.Status(), "disconnected");
  EXPECT_FALSE(client.Running());
  // The second call follows at once, most likely before the first has produced a connection, and
  // must not start another dial.
  client.Connect();
  client.Connect();
  auto s = server.WaitSession(1, kWait);
  ASSERT_TRUE(s);
  ASSERT_TRUE(rec.WaitStatus("connected"));
  // A second task would dial as well; a round trip on the first connection gives it time to show.
  EXPECT_TRUE(client.SendText("x"));
  EXPECT_EQ(Frame(s), "x");
  EXPECT_EQ(log.With("connecting").size(), 1u);
  EXPECT_EQ(server.Sessions(), 1);
}

TEST(WsClient, SendWithoutConnectionFails) {
  CaptureLog log;
  Recorder rec;
  // Connect is not called in this test, so the address is not dialled; the sends fail for want of
  // a connection.
  Client client(rec.Make("ws://127.0.0.1:1/", log, 1h));
  EXPECT_FALSE(client.SendJSON("pong", base::Json{{"timestamp", 1}}));
  EXPECT_FALSE(client.SendText("token"));
  auto errs = log.With("cannot send message - not connected");
  // One error record for each of the two refused sends, whether JSON or plain text.
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0].Level, logging::Level::Error);
  EXPECT_TRUE(log.With("message sent").empty());
}

TEST(WsClient, ConcurrentSendsArriveWholeAndInOrder) {
  WsServer server;
  CaptureLog log;
  Recorder rec;
  Config cfg = rec.Make(server.URL(), log, 200ms);
  // The connection task answers pings while other threads send.
  cfg.OnMessage = [](Client& c, const Message& m) {
    if (m.Type == "ping") {
      // Echoes the ping's number back: for i = 7 the frame's data is 7, Data is the text "7", and
      // the pong carries n = 7. The reader below relies on this to check the order.
      EXPECT_TRUE(c.SendJSON("pong", base::Json{{"n", base::ParseJson(m.Data).value()}}));
    }
  };
  Client client(cfg);
  client.Connect();
  auto s = server.WaitSession(1, kWait);
  ASSERT_TRUE(s);
  ASSERT_TRUE(rec.WaitStatus("connected"));

  constexpr int kThreads = 8, kEach = 100, kPings = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The padding grows by 10 bytes per message, from 0 to 990, so frames of many sizes
        // compete and a mixed or cut one shows up as bad JSON or a wrong length.
        if (!client.SendJSON("item", base::Json{{"seq", i}, {"thread", t}, {"pad", std::string(i * 10, 'p')}})) {
          ++failures;
        }
      }
    });
  }
  for (int i = 0; i < kPings; ++i) s->Send(base::Dump(base::Json{{"type", "ping"}, {"data", i}}));
  for (auto& t : senders) t.join();
  EXPECT_EQ(failures.load(), 0);

  // The sequence number expected next from each thread. Order is required within a thread, while
  // frames of different threads may interleave freely.
  std::vector<int> next(kThreads, 0);
  int pongs = 0;
  // 8 threads with 100 items each and 50 pongs make 850 frames; reading exactly that many means a
  // lost one ends in a timeout.
  for (int n = 0; n < kThreads * kEach + kPings; ++n) {
    auto f = s->Next(kWait);
    ASSERT_TRUE(f) << "frame " << n << " missing";
    auto j = base::ParseJson(f->Data);
    ASSERT_TRUE(j) << "frame not whole JSON: " << f->Data.substr(0, 80);
    if ((*j)["type"] == "pong") {
      EXPECT_EQ((*j)["data"]["n"], pongs);  // answered in the order the pings came
      ++pongs;
      continue;
    }
    int t = (*j)["data"]["thread"];
    EXPECT_EQ((*j)["data"]["seq"], next[t]) << "thread " << t;
    // For example, the item with seq 3 must carry 30 characters of padding.
    EXPECT_EQ((*j)["data"]["pad"].get<std::string>().size(), static_cast<size_t>(next[t] * 10));
    ++next[t];
  }
  EXPECT_EQ(pongs, kPings);
}

TEST(WsClient, BadFramesBecomeTextMessages) {
  WsServer server;
  CaptureLog log;
  Recorder rec;
  Client client(rec.Make(server.URL(), log, 200ms));
  client.Connect();
  auto s = server.WaitSession(1, kWait);
  ASSERT_TRUE(s);
  // Frames the client has to accept without dropping the connection. The first is built with an
  // explicit length because it starts with a zero byte, where a plain string constructor would
  // stop. The huge one is 6 MiB (6 << 20 bytes) and must arrive whole.
  struct Bad {
    std::string name, data;
    bool binary;
    std::string type;  // a typed message, or empty for a text message holding the frame
  } frames[] = {
      {"binary garbage", std::string("\x00\xff\x10{\"type\"", 8), true, ""},
      // Go's decoder reads a byte that is not UTF-8 inside a JSON string as U+FFFD.
      {"binary, not UTF-8", "{\"type\":\"\xc3\x28\"}", true, "\xEF\xBF\xBD("},
      {"binary typed JSON", R"({"type":"ping"})", true, "ping"},
      {"huge text", std::string(6 << 20, 'h'), false, ""},
      {"not JSON", "{type: ping}", false, ""},
      {"no type", R"({"uuid":"1","task":"{}"})", false, ""},
  };
  for (const auto& f : frames) s->Send(f.data, f.binary);
  s->Send(R"({"type":"after"})");
  // The closing "after" message makes seven in all. Since messages keep their order, its arrival
  // means the six before it have been handled and the indices below are valid.
  ASSERT_TRUE(rec.WaitMessages(std::size(frames) + 1));
  auto msgs = rec.Messages();
  for (size_t i = 0; i < std::size(frames); ++i) {
    if (!frames[i].type.empty()) {
      // In the second frame, C3 opens a two-byte character but 28 cannot continue it, so C3 alone
      // is replaced and 28 remains as "(".
      EXPECT_EQ(msgs[i].Type, frames[i].type) << frames[i].name;
      continue;
    }
    EXPECT_EQ(msgs[i].Type, "text") << frames[i].name;
    EXPECT_EQ(msgs[i].Raw, frames[i].data) << frames[i].name;
  }
  EXPECT_EQ(msgs.back().Type, "after");

  // A text frame that is not UTF-8 breaks the protocol: the connection fails and comes back.
  s->Send("bad \xff text");
  ASSERT_TRUE(s->WaitClosed(kWait));
  // 1007 is the WebSocket close code for payload data that does not match the message type.
  EXPECT_EQ(s->CloseCode(), std::optional<uint16_t>(1007));
  auto s2 = server.WaitSession(2, kWait);
  ASSERT_TRUE(s2);
  s2->Send(R"({"type":"again"})");
  // One more than before, not two: the invalid text frame must not be delivered as a message.
  ASSERT_TRUE(rec.WaitMessages(std::size(frames) + 2));
  EXPECT_EQ(rec.Messages().back().Type, "again");
}

TEST(WsClient, ControlFramesNeedNoOwner) {
  WsServer server;
  CaptureLog log;
  Recorder rec;
  Client client(rec.Make(server.URL(), log, 200ms));
  client.Connect();
  auto s = server.WaitSession(1, kWait);
  ASSERT_TRUE(s);
  s->Ping("hb1");
  s->Ping("hb2");
  // Sent after the pings, so once it has been delivered, the client has already read them and the
  // message count below is conclusive.
  s->Send("data");
  EXPECT_TRUE(s->WaitPongs(2, kWait));
  ASSERT_TRUE(rec.WaitMessages(1));
  auto msgs = rec.Messages();
  ASSERT_EQ(msgs.size(), 1u);  // the pings never reached the owner
  EXPECT_EQ(msgs[0].Raw, "data");
}

TEST(WsClient, ComesBackAfterServerRestart) {
  auto server = std::make_unique<WsServer>();
  // Kept because the server object is about to be destroyed and its successor must listen where
  // the client's URL points.
  uint16_t port = server->Port();
  CaptureLog log;
  Recorder rec;
  Client client(rec.Make(server->URL(), log, 300ms));
  client.Connect();
  ASSERT_TRUE(server->WaitSession(1, kWait));
  server.reset();
  testsupport::RefusingPort held(port);  // refuses like a stopped server, and keeps the port for the next one
  // Shows that the client has noticed the loss before the port is freed for the new server.
  ASSERT_TRUE(rec.WaitStatus("reconnecting"));
  held.Release();
  server = std::make_unique<WsServer>(WsServer::Options{.Port = port});
  // The new server counts its sessions from 1 again, whereas the recorder goes on counting and
  // expects its second "connected".
  auto s = server->WaitSession(1, kWait);
  ASSERT_TRUE(s);
  ASSERT_TRUE(rec.WaitStatus("connected", 2));
  EXPECT_TRUE(client.SendText("back"));
  EXPECT_EQ(Frame(s), "back");
}

TEST(WsClient, HandshakeLimitAndShutdownDuringDial) {
  // Shared by the three blocks below, so its count of accepted connections adds up: each block
  // makes one dial, and the one-hour interval keeps a client from adding a second.
  WsServer silent(WsServer::Options{.Handshake = false});
  {
    CaptureLog log;
    Recorder rec;
    Config cfg = rec.Make(silent.URL(), log, 1h);
    cfg.HandshakeTimeout = 300ms;
    Client client(cfg);
    client.Connect();
    ASSERT_TRUE(rec.WaitStatus("error"));
    auto failed = log.With("connection failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].Attrs["error"].get<std::string>().find("handshake timed out after 300ms"), std::string::npos)
        << failed[0].Attrs["error"];
    // Polled, because the counter may move only after the error status has been reported.
    EXPECT_TRUE(Eventually([&] { return client.ReconnectAttempts() == 1; }));
  }
  {
    // Disconnect while a dial is under way: when the dial fails, the client stays "disconnected" and stops.
    CaptureLog log;
    Recorder rec;
    Config cfg = rec.Make(silent.URL(), log, 1h);
    cfg.HandshakeTimeout = 3s;  // long enough for the Disconnect to come while the dial is under way
    Client client(cfg);
    client.Connect();
    // The second connection in total, this block's first. It shows that the dial has reached the
    // server and is now waiting for an answer.
    ASSERT_TRUE(silent.WaitAccepted(2, kWait));
    client.Disconnect();
    ASSERT_TRUE(log.Wait("connection failed"));
    ASSERT_TRUE(Eventually([&] { return !client.Running(); }));
    EXPECT_EQ(client.Status(), "disconnected");
    // The failed dial is logged but adds no "error" status, since the owner had already
    // disconnected.
    EXPECT_EQ(rec.Statuses(), (Seq{"connecting", "disconnected"}));
  }
  {
    // With the full 45 s limit, destroying the client ends the dial at once instead of waiting it out.
    CaptureLog log;
    Recorder rec;
    auto client = std::make_unique<Client>(rec.Make(silent.URL(), log, 1h));
    client->Connect();
    ASSERT_TRUE(silent.WaitAccepted(3, kWait));
    auto start = Clock::now();
    client.reset();
    // Well below 45 s, so a destructor that waited for the handshake limit would fail, yet loose
    // enough for a slow machine.
    EXPECT_LT(Clock::now() - start, 30s);
  }
}

// The second case trusts the served certificate, which leaves the name as the reason for refusal;
// the third names the host correctly, which leaves the missing trust.
TEST(WsClient, SecureConnectionsVerifyTheServer) {
  TlsIdentity good = MakeCertificate({"IP:127.0.0.1", "DNS:localhost"});
  TlsIdentity otherName = MakeCertificate({"DNS:other.invalid"});
  std::string goodFile = TempFile(good.CertPem);
  std::string otherFile = TempFile(otherName.CertPem);
  struct Case {
    std::string name;
    TlsIdentity served;
    // The certificates are self-signed, so trusting one means putting that very certificate in
    // this file.
    std::string trusted;  // SSL_CERT_FILE
    std::string wantError;  // empty: connects
  } cases[] = {
      {"trusted, names the host", good, goodFile, ""},
      {"trusted, names another host", otherName, otherFile, "certificate verify failed"},
      {"not trusted", good, otherFile, "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the client exists and declared ahead of it, so the variable is restored only
    // after the client is gone.
    ScopedEnv trust("SSL_CERT_FILE", c.trusted);
    WsServer server(WsServer::Options{.Tls = c.served});
    CaptureLog log;
    Recorder rec;
    Config cfg = rec.Make(server.URL("/secure"), log, 1h);
    cfg.OnConnected = [](Client& cl) { cl.SendText("token"); };
    Client client(cfg);
    client.Connect();
    if (c.wantError.empty()) {
      auto s = server.WaitSession(1, kWait);
      ASSERT_TRUE(s);
      EXPECT_EQ(Frame(s), "token");
      s->Send(R"({"type":"ping"})");
      ASSERT_TRUE(rec.WaitMessages(1));
      EXPECT_EQ(rec.Messages()[0].Type, "ping");
    } else {
      ASSERT_TRUE(rec.WaitStatus("error"));
      auto failed = log.With("connection failed");
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_NE(failed[0].Attrs["error"].get<std::string>().find(c.wantError), std::string::npos)
          << failed[0].Attrs["error"];
      // Verification fails before the upgrade, so there is no session over which the token could
      // have been sent.
      EXPECT_EQ(server.Sessions(), 0);
    }
  }
  std::filesystem::remove(goodFile);
  std::filesystem::remove(otherFile);
}

TEST(WsClient, TunnelsThroughTheProxyFromTheEnvironment) {
  TlsIdentity id = MakeCertificate({"IP:127.0.0.1"});
  std::string trustFile = TempFile(id.CertPem);
  ScopedEnv trust("SSL_CERT_FILE", trustFile);
  struct Case {
    std::string name;
    // tls picks wss, refuse makes the proxy answer 403, bypass lists the host in no_proxy, and
    // credentials puts a user and password in the proxy URL.
    bool tls, refuse, bypass, credentials;
  } cases[] = {
      {"ws through the tunnel", false, false, false, false},
      {"wss through the tunnel", true, false, false, false},
      {"with credentials", false, false, false, true},
      {"no_proxy goes direct", false, false, true, false},
      {"refused CONNECT is one failed attempt", false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectProxy proxy(c.refuse);
    // %3A is an escaped colon inside the password, so that it is not mistaken for the separator
    // after the user name.
    std::string proxyURL = "http://" + std::string(c.credentials ? "agent:s%3Acret@" : "") + "127.0.0.1:" +
                           std::to_string(proxy.Port());
    // Only the variable for the scheme in use names the proxy; the other is emptied. A client that
    // read the wrong one would go direct and leave no request at the proxy.
    ScopedEnv e1(c.tls ? "https_proxy" : "http_proxy", proxyURL);
    ScopedEnv e2(c.tls ? "http_proxy" : "https_proxy", "");
    ScopedEnv e3("no_proxy", c.bypass ? "localhost,127.0.0.1" : "");
    // Clears the remaining spellings so that the settings of the machine running the test have no
    // influence. ScopedEnv can be neither copied nor moved, hence the pointers.
    std::vector<std::unique_ptr<ScopedEnv>> cleared;
    for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "NO_PROXY"}) {
      cleared.push_back(std::make_unique<ScopedEnv>(name, ""));
    }
    // Built in place because the constructor depends on the case; it is destroyed with the
    // iteration.
    std::optional<WsServer> server;
    if (c.tls) {
      server.emplace(WsServer::Options{.Tls = id});
    } else {
      server.emplace();
    }
    CaptureLog log;
    Recorder rec;
    Client client(rec.Make(server->URL("/ws/cash"), log, 1h));
    client.Connect();
    std::string target = "127.0.0.1:" + std::to_string(server->Port());
    if (c.refuse) {
      ASSERT_TRUE(rec.WaitStatus("error"));
      EXPECT_TRUE(Eventually([&] { return client.ReconnectAttempts() == 1; }));
      auto failed = log.With("connection failed");
      ASSERT_EQ(failed.size(), 1u);
      std::string err = failed[0].Attrs["error"];
      // The error has to name the target and the proxy's answer, which tells a refusal by the
      // proxy from a failure of the server itself.
      EXPECT_NE(err.find("CONNECT " + target + ": 403 Forbidden"), std::string::npos) << err;
      EXPECT_EQ(server->Sessions(), 0);
      continue;
    }
    auto s = server->WaitSession(1, kWait);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Target(), "/ws/cash");
    ASSERT_TRUE(rec.WaitStatus("connected"));
    EXPECT_TRUE(client.SendText("through"));
    EXPECT_EQ(Frame(s), "through");
    auto reqs = proxy.Requests();
    if (c.bypass) {
      // The message got through above, so an empty list proves that the connection went direct.
      EXPECT_TRUE(reqs.empty());
      continue;
    }
    ASSERT_EQ(reqs.size(), 1u);
    // Plain ws is tunnelled with CONNECT just like wss, so the same request line is expected in
    // both cases.
    EXPECT_TRUE(reqs[0].starts_with("CONNECT " + target + " HTTP/1.1\r\n")) << reqs[0];
    bool hasAuth = reqs[0].find("Proxy-Authorization: Basic YWdlbnQ6czpjcmV0\r\n") != std::string::npos;
    // Checked in both directions: the header must be there with credentials and absent without
    // them.
    EXPECT_EQ(hasAuth, c.credentials) << reqs[0];
  }
  std::filesystem::remove(trustFile);
}
