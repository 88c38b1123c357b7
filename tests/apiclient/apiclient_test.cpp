/*
 * Drives the queue client against a scripted local HTTP server, then exercises the bounded memory
 * of seen uuids on its own. A client test builds a server from a list of replies, points a client
 * at its URL, makes one or more calls and compares the returned error, the requests that arrived
 * and the captured log records. Several tests script a single reply yet send many requests, so
 * they rely on the server repeating it. Waits between attempts come from the client's Backoffs,
 * which most retry tests shorten or empty before the call; one attempt more than there are waits
 * is made.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <atomic>
#include <thread>

#include "apiclient/apiclient.h"
#include "support/http_server.h"
#include "wsclient/capture_log.h"

using namespace qm;
using namespace qm::apiclient;
using namespace qm::testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using base::Context;

namespace {

// Fields not set here keep their defaults, so a test that needs a slow answer sets Delay on the
// result.
HttpReply R(int status, std::string body = "") {
  HttpReply r;
  r.Status = status;
  r.Body = std::move(body);
  return r;
}

// Gives the client a transport failure instead of a status, which it logs as "network" rather than
// "server error".
HttpReply DropReply() {
  HttpReply r;
  r.Drop = true;
  return r;
}

// Three waits allow four attempts, the same count as the default list, but cost only a few
// milliseconds.
std::vector<std::chrono::milliseconds> Quick() { return {1ms, 2ms, 3ms}; }

}  // namespace

// Covers the three outcomes of an attempt: 2xx and 404 count as success, the other 4xx replies end
// the call at once, and 5xx replies or dropped connections are retried until the waits run out.
TEST(QueueClient, StatusesInTurn) {
  struct Case {
    std::string name;
    std::vector<HttpReply> replies;
    std::string wantErr;  // empty: success
    // Catches wrong retries as well as missing ones. The 400 row scripts a 200 behind the refusal,
    // so a client that retried would both succeed and show two requests.
    size_t wantRequests;
    std::vector<std::string> wantLogs;  // messages in order
  } cases[] = {
      {"204 at once", {R(204)}, "", 1, {"delete task ok"}},
      {"200 with a body", {R(200, R"({"deleted":true})")}, "", 1, {"delete task ok"}},
      {"404 is already gone", {R(404, "no such task")}, "", 1, {"delete task already gone (404)"}},
      {"400 is final", {R(400, "  bad uuid \n"), R(200)}, "apiclient: delete task failed with status 400: bad uuid", 1,
       {}},
      {"401 is final", {R(401, "who")}, "apiclient: delete task failed with status 401: who", 1, {}},
      {"403 is final", {R(403)}, "apiclient: delete task failed with status 403: ", 1, {}},
      {"409 is final", {R(409, "busy")}, "apiclient: delete task failed with status 409: busy", 1, {}},
      {"503 then 204", {R(503), R(204)}, "", 2,
       {"delete task failed: server error", "retrying delete task", "delete task ok"}},
      {"three 503 then 200", {R(503, "a"), R(503, "b"), R(503, "c"), R(200)}, "", 4,
       {"delete task failed: server error", "retrying delete task", "delete task failed: server error",
        "retrying delete task", "delete task failed: server error", "retrying delete task", "delete task ok"}},
      {"four 500 give up", {R(500, "one"), R(500, "two"), R(500, "three"), R(500, "four")},
       "apiclient: delete task gave up after 4 attempts: server 500: four", 4, {}},
      {"a dropped connection is retried", {DropReply(), R(204)}, "", 2,
       {"delete task failed: network", "retrying delete task", "delete task ok"}},
      {"404 after a 502", {R(502), R(404)}, "", 2,
       {"delete task failed: server error", "retrying delete task", "delete task already gone (404)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and log for each row keep the request count and the message list from carrying
    // over.
    HttpServer server(c.replies);
    CaptureLog log;
    Client client(server.URL(), log.Logger());
    client.Backoffs = Quick();
    auto r = client.DeleteQueueTask(Context::Background(), "7f1c-uuid");
    if (c.wantErr.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      // The assertion guards the next line, since there is no error to read after a success. It
      // leaves the whole test, so later rows do not run once it fails.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.wantErr);
    }
    auto reqs = server.Requests();
    EXPECT_EQ(reqs.size(), c.wantRequests);
    // Retries are held to the same form as the first attempt: same method, same path, same header
    // and no body.
    for (const auto& q : reqs) {
      EXPECT_EQ(q.Method, "DELETE");
      EXPECT_EQ(q.Target, "/queue-task/7f1c-uuid");
      EXPECT_EQ(q.Header("Accept"), "application/json");
      EXPECT_TRUE(q.Body.empty());
    }
    // An empty list means the messages are not compared, not that none may appear; the failing
    // rows use it.
    if (!c.wantLogs.empty()) {
      std::vector<std::string> got;
      for (const auto& e : log.Entries()) got.push_back(e.Message);
      EXPECT_EQ(got, c.wantLogs);
    }
    for (const auto& e : log.Entries()) EXPECT_EQ(e.Attrs["component"], "apiclient");
  }
}

// Two waits give three attempts, hence "of" is 3. The five records are failure 1, retry 2, failure
// 2, retry 3 and success 3.
TEST(QueueClient, LogRecordsCarryTheirAttributes) {
  HttpServer server(std::vector<HttpReply>{R(503, " busy "), DropReply(), R(204)});
  CaptureLog log;
  Client client(server.URL(), log.Logger());
  client.Backoffs = {5ms, 7ms};
  ASSERT_TRUE(client.DeleteQueueTask(Context::Background(), "u-1"));
  auto e = log.Entries();
  // Must stop the test on a mismatch, because the lines below index up to e[4].
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0].Message, "delete task failed: server error");
  EXPECT_EQ(e[0].Level, logging::Level::Warn);
  EXPECT_EQ(e[0].Attrs["status"], 503);
  EXPECT_EQ(e[0].Attrs["attempt"], 1);
  EXPECT_EQ(e[0].Attrs["of"], 3);
  EXPECT_EQ(e[0].Attrs["uuid"], "u-1");
  // The reply was " busy ", so the body is logged trimmed.
  EXPECT_EQ(e[0].Attrs["body"], "busy");
  EXPECT_EQ(e[1].Message, "retrying delete task");
  EXPECT_EQ(e[1].Level, logging::Level::Info);
  // A retry record carries the number of the attempt about to start, so it reads 2 right after the
  // failure of attempt 1.
  EXPECT_EQ(e[1].Attrs["attempt"], 2);
  EXPECT_EQ(e[1].Attrs["of"], 3);
  EXPECT_EQ(e[1].Attrs["after"], 5'000'000);  // a duration, in nanoseconds in JSON form
  EXPECT_EQ(e[2].Message, "delete task failed: network");
  EXPECT_EQ(e[2].Level, logging::Level::Warn);
  EXPECT_EQ(e[2].Attrs["attempt"], 2);
  // The wording of a transport error is not pinned, only that there is one.
  EXPECT_FALSE(e[2].Attrs["error"].get<std::string>().empty());
  EXPECT_EQ(e[3].Attrs["after"], 7'000'000);
  EXPECT_EQ(e[4].Message, "delete task ok");
  EXPECT_EQ(e[4].Attrs["status"], 204);
  EXPECT_EQ(e[4].Attrs["attempt"], 3);
  EXPECT_EQ(e[4].Attrs["uuid"], "u-1");
}

// Leaves Backoffs untouched to pin the default waits of 250, 500 and 1000 ms.
TEST(QueueClient, DefaultBackoffsWaitBetweenAttempts) {
  HttpServer server(std::vector<HttpReply>{R(503), R(503), R(503), R(200)});
  CaptureLog log;
  Client client(server.URL(), log.Logger());
  auto start = Clock::now();
  ASSERT_TRUE(client.DeleteQueueTask(Context::Background(), "u"));
  // The waits add up to 250 + 500 + 1000 = 1750 ms. Only a lower bound is checked, as a busy
  // machine may take longer.
  EXPECT_GE(Clock::now() - start, 1750ms);
  std::vector<int64_t> waits;
  for (const auto& e : log.With("retrying delete task")) waits.push_back(e.Attrs["after"]);
  EXPECT_EQ(waits, (std::vector<int64_t>{250'000'000, 500'000'000, 1'000'000'000}));
  EXPECT_EQ(server.Requests().size(), 4u);
}

// Trailing slashes of the base are dropped, so "/api//" gives "/api/queue-task/abc". The uuid must
// stay one path segment: its "/", "?" and "#" are escaped, and so are a lone "." or "..", which
// URL handling could otherwise resolve as path steps. Dots inside a longer name, as in "x..y",
// stay as they are.
TEST(QueueClient, URLs) {
  struct Case {
    std::string suffix, uuid, want;
  } cases[] = {
      {"", "abc", "/queue-task/abc"},
      {"/", "abc", "/queue-task/abc"},
      {"///", "abc", "/queue-task/abc"},
      {"/api//", "abc", "/api/queue-task/abc"},
      {"", "a/b?c#d e%", "/queue-task/a%2Fb%3Fc%23d%20e%25"},
      {"", "..", "/queue-task/%2E%2E"},
      {"", ".", "/queue-task/%2E"},
      {"", "x..y", "/queue-task/x..y"},
      {"", "ü&=+", "/queue-task/%C3%BC%26%3D%2B"},
  };
  // Shared by all rows and by the clear call after them.
  HttpServer server(std::vector<HttpReply>{R(204)});
  size_t n = 0;
  for (const auto& c : cases) {
    Client client(server.URL() + c.suffix, CaptureLog().Logger());
    ASSERT_TRUE(client.DeleteQueueTask(Context::Background(), c.uuid)) << c.uuid;
    auto reqs = server.Requests();
    // The server's list keeps growing, so the running count proves that this row sent exactly one
    // request and that back() is that request.
    ASSERT_EQ(reqs.size(), ++n);
    EXPECT_EQ(reqs.back().Target, c.want) << c.uuid;
  }
  Client client(server.URL() + "//", CaptureLog().Logger());
  EXPECT_EQ(client.BaseURL(), server.URL());
  ASSERT_TRUE(client.ClearAllQueueTasks(Context::Background()));
  auto last = server.Requests().back();
  EXPECT_EQ(last.Method, "DELETE");
  // Clearing addresses the collection path with its trailing slash and passes the confirmation in
  // the query, the space written as %20 and not as "+".
  EXPECT_EQ(last.Target, "/queue-task/?confirm=clear%20pending");
  EXPECT_EQ(last.Header("Accept"), "application/json");
  EXPECT_EQ(ClearConfirmation.size(), 13u);
}

// One wait means two attempts, so two failures are logged with one retry between them.
TEST(QueueClient, ClearQueueWordsItsErrors) {
  HttpServer server(std::vector<HttpReply>{R(500, "down")});
  CaptureLog log;
  Client client(server.URL(), log.Logger());
  client.Backoffs = {1ms};
  auto r = client.ClearAllQueueTasks(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "apiclient: clear queue gave up after 2 attempts: server 500: down");
  EXPECT_EQ(log.With("clear queue failed: server error").size(), 2u);
  EXPECT_EQ(log.With("retrying clear queue").size(), 1u);
  // The clear call shares the log attributes of the delete call, but has no task to name, so uuid
  // is empty.
  EXPECT_EQ(log.With("retrying clear queue")[0].Attrs["uuid"], "");
}

// The body is 2 spaces, 600 x and "tail", 606 bytes in all. Cutting comes before trimming: the
// first 512 bytes are 2 spaces and 510 x, which leaves 510. Trimming first would leave 512.
TEST(QueueClient, LongBodiesAreCutTo512Bytes) {
  std::string body = "  " + std::string(600, 'x') + "tail";
  std::string cut = std::string(510, 'x');  // the first 512 bytes, trimmed
  {
    HttpServer server(std::vector<HttpReply>{R(400, body)});
    Client client(server.URL(), CaptureLog().Logger());
    auto r = client.DeleteQueueTask(Context::Background(), "u");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "apiclient: delete task failed with status 400: " + cut);
  }
  {
    // The same cut has to hold on the retry path, both in the final error and in the "body"
    // attribute of the log record.
    HttpServer server(std::vector<HttpReply>{R(503, body)});
    CaptureLog log;
    Client client(server.URL(), log.Logger());
    client.Backoffs = {};
    auto r = client.DeleteQueueTask(Context::Background(), "u");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "apiclient: delete task gave up after 1 attempts: server 503: " + cut);
    ASSERT_EQ(log.With("delete task failed: server error").size(), 1u);
    EXPECT_EQ(log.With("delete task failed: server error")[0].Attrs["body"], cut);
  }
  {
    // A large body is consumed without being kept.
    HttpServer server(std::vector<HttpReply>{R(200, std::string(4 << 20, 'y'))});
    Client client(server.URL(), CaptureLog().Logger());
    EXPECT_TRUE(client.DeleteQueueTask(Context::Background(), "u"));
  }
}

TEST(QueueClient, EmptyBackoffListMeansOneAttempt) {
  // The 204 is there to expose an unwanted second attempt, which would turn the call into a
  // success.
  HttpServer server(std::vector<HttpReply>{DropReply(), R(204)});
  CaptureLog log;
  Client client(server.URL(), log.Logger());
  client.Backoffs = {};
  auto r = client.DeleteQueueTask(Context::Background(), "u");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("apiclient: delete task gave up after 1 attempts: ")) << r.error().Text();
  ASSERT_NE(r.error().Cause(), nullptr);  // the transport error stays reachable
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_TRUE(log.With("retrying delete task").empty());
  EXPECT_EQ(log.With("delete task failed: network").size(), 1u);
}

TEST(QueueClient, ContextEndingDuringAWaitReturnsItsOwnError) {
  {
    HttpServer server(std::vector<HttpReply>{R(503)});
    Client client(server.URL(), CaptureLog().Logger());
    // With a wait of an hour only the context can end the call, so a prompt return shows that the
    // wait is interruptible.
    client.Backoffs = {1h};
    auto c = Context::WithTimeout(Context::Background(), 300ms);
    auto r = client.DeleteQueueTask(c.ctx, "u");
    ASSERT_FALSE(r);
    // The context's error comes back bare, without the "apiclient:" prefix or the "gave up"
    // wording.
    EXPECT_EQ(r.error().Text(), "context deadline exceeded");
    EXPECT_TRUE(r.error().Is(base::DeadlineExceeded()));
    EXPECT_EQ(server.Requests().size(), 1u);
  }
  {
    HttpServer server(std::vector<HttpReply>{R(500)});
    Client client(server.URL(), CaptureLog().Logger());
    client.Backoffs = {1h, 1h};
    auto c = Context::WithCancel(Context::Background());
    std::thread canceller([&] {
      // Holds the cancel back until the first request has arrived, so that the call is not
      // cancelled before it has sent anything.
      server.WaitRequests(1, 10s);
      c.cancel();
    });
    auto r = client.ClearAllQueueTasks(c.ctx);
    // Comes before the assertions, because a failed ASSERT returns from the test and destroying a
    // thread that is still joinable terminates the process.
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "context canceled");
    EXPECT_TRUE(r.error().Is(base::Canceled()));
  }
}

TEST(QueueClient, RequestLimitEndsASlowAnswer) {
  HttpReply slow = R(204);
  slow.Delay = 5s;
  HttpServer server(std::vector<HttpReply>{slow});
  CaptureLog log;
  Client client(server.URL(), log.Logger());
  client.Backoffs = {};
  // Far below the 5 s delay, so the limit ends the attempt. Unlike the end of the caller's
  // context, this counts as a network failure of one attempt and is wrapped in the "gave up"
  // error.
  client.RequestTimeout = 200ms;
  auto r = client.DeleteQueueTask(Context::Background(), "u");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("apiclient: delete task gave up after 1 attempts: ")) << r.error().Text();
  EXPECT_EQ(log.With("delete task failed: network").size(), 1u);
}

TEST(QueueClient, RefusedInputFailsWithoutARequest) {
  {
    HttpServer server(std::vector<HttpReply>{R(204)});
    Client client(server.URL(), CaptureLog().Logger());
    auto r = client.DeleteQueueTask(Context::Background(), "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "apiclient: empty uuid");
    EXPECT_TRUE(server.Requests().empty());
  }
  struct Case {
    std::string base, want;
  } cases[] = {
      {"127.0.0.1:1", "apiclient: build request: parse \"127.0.0.1:1/queue-task/u\": missing protocol scheme"},
      {"ftp://127.0.0.1", "apiclient: build request: parse \"ftp://127.0.0.1/queue-task/u\": unsupported protocol "
                          "scheme \"ftp\""},
      {"http://", "apiclient: build request: parse \"http:/queue-task/u\": missing protocol scheme"},
      {"http://127.0.0.1:1/a b", "apiclient: build request: parse \"http://127.0.0.1:1/a b/queue-task/u\": invalid "
                                 "character in URL"},
  };
  for (const auto& c : cases) {
    CaptureLog log;
    Client client(c.base, log.Logger());
    auto r = client.DeleteQueueTask(Context::Background(), "u");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
    // Backoffs keeps its default here, so an empty log shows that such an error skips the retry
    // loop.
    EXPECT_TRUE(log.Entries().empty()) << "retried: " << c.base;
  }
}

// Six threads make five calls each on one shared client. Exactly 30 successes and 30 requests mean
// that no call was lost or repeated.
TEST(QueueClient, UsableFromManyThreads) {
  HttpServer server(std::vector<HttpReply>{R(204)});
  Client client(server.URL(), CaptureLog().Logger());
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; ++t) {
    // t is captured by value because the loop changes it while earlier threads still run.
    ts.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) ok += client.DeleteQueueTask(Context::Background(), fmt::format("t{}-{}", t, i)).has_value();
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 30);
  EXPECT_EQ(server.Requests().size(), 30u);
}

// Each row replays its steps on a new instance. Marking adds a uuid or moves it to the newest
// place, and a full set drops its oldest; with capacity 3, the marks a, b, c, a, d drop b. Asking
// whether a uuid was seen does not move it, and a capacity of zero or less sets no bound.
TEST(Idempotency, Table) {
  // Each step: an operation and its expected outcome.
  enum Op { Mark, Seen, NotSeen, Len };
  struct Step {
    Op op;
    std::string uuid;
    // Read by Len steps only; the other operations leave it at 0.
    int len = 0;
  };
  struct Case {
    std::string name;
    int capacity;
    std::vector<Step> steps;
  } cases[] = {
      {"empty", 3, {{NotSeen, "a"}, {Len, "", 0}}},
      {"mark then seen", 3, {{Mark, "a"}, {Seen, "a"}, {NotSeen, "b"}, {Len, "", 1}}},
      {"marking twice keeps one", 3, {{Mark, "a"}, {Mark, "a"}, {Len, "", 1}}},
      {"oldest is dropped", 3,
       {{Mark, "a"}, {Mark, "b"}, {Mark, "c"}, {Mark, "d"}, {NotSeen, "a"}, {Seen, "b"}, {Seen, "d"}, {Len, "", 3}}},
      {"marking again refreshes", 3,
       {{Mark, "a"}, {Mark, "b"}, {Mark, "c"}, {Mark, "a"}, {Mark, "d"}, {Seen, "a"}, {NotSeen, "b"}, {Len, "", 3}}},
      {"seen does not protect", 2, {{Mark, "a"}, {Mark, "b"}, {Seen, "a"}, {Mark, "c"}, {NotSeen, "a"}, {Seen, "b"}}},
      {"capacity one", 1, {{Mark, "a"}, {Mark, "b"}, {NotSeen, "a"}, {Seen, "b"}, {Len, "", 1}}},
      {"capacity zero keeps all", 0,
       {{Mark, "a"}, {Mark, "b"}, {Mark, "c"}, {Mark, "d"}, {Seen, "a"}, {Len, "", 4}}},
      {"negative capacity keeps all", -1, {{Mark, "a"}, {Mark, "b"}, {Seen, "a"}, {Len, "", 2}}},
  };
  for (const auto& c : cases) {
    auto f = NewIdempotency(c.capacity);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      switch (s.op) {
        case Mark: f->Mark(s.uuid); break;
        case Seen: EXPECT_TRUE(f->Seen(s.uuid)) << c.name << " step " << i; break;
        case NotSeen: EXPECT_FALSE(f->Seen(s.uuid)) << c.name << " step " << i; break;
        case Len: EXPECT_EQ(f->Len(), s.len) << c.name << " step " << i; break;
      }
    }
  }
}

TEST(Idempotency, ThousandAndOne) {
  auto name = [](int i) { return fmt::format("uuid-{}", i); };
  {
    Idempotency f(1000);
    // Marks uuid-0 to uuid-1000, one more than fits, so just uuid-0 is dropped.
    for (int i = 0; i < 1001; ++i) f.Mark(name(i));
    EXPECT_FALSE(f.Seen(name(0)));
    EXPECT_TRUE(f.Seen(name(1)));
    EXPECT_TRUE(f.Seen(name(1000)));
    EXPECT_EQ(f.Len(), 1000);
  }
  {
    Idempotency f(1000);
    for (int i = 0; i < 1000; ++i) f.Mark(name(i));
    // Refreshing uuid-0 makes uuid-1 the oldest, so the next new mark drops uuid-1 instead.
    f.Mark(name(0));
    f.Mark(name(1000));
    EXPECT_TRUE(f.Seen(name(0)));
    EXPECT_FALSE(f.Seen(name(1)));
    EXPECT_EQ(f.Len(), 1000);
  }
}

TEST(Idempotency, ConcurrentUseKeepsTheBound) {
  Idempotency f(50);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Each thread cycles through 80 names of its own, more than the capacity of 50, so entries
        // are dropped throughout the run.
        std::string u = fmt::format("{}-{}", t, i % 80);
        f.Mark(u);
        // The result is not checked, since other threads may have pushed u out since it was
        // marked.
        f.Seen(u);
        EXPECT_LE(f.Len(), 50);
      }
    });
  }
  for (auto& t : ts) t.join();
  // With 320 distinct names marked, the set must end exactly full, not merely within its bound.
  EXPECT_EQ(f.Len(), 50);
}
