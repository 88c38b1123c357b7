/*
 * Runs the HTTP client against test servers and checks what the caller gets back: status, body,
 * streamed chunks and error text. A server answers from a prepared list of replies or from a
 * function of the request, and keeps the requests it received for later checks. Do returns the
 * body inside the response, while Stream hands it to a sink in pieces and leaves the response body
 * empty. A timeout, a cancelled context, a failing sink and a refusing OnResponse all end the
 * exchange with an error instead of a response.
 */
#include <gtest/gtest.h>

#include <thread>

#include "httpc/httpc.h"
#include "support/http_server.h"
#include "support/refusing_port.h"
#include "support/wine.h"

using namespace std::chrono_literals;
using qm::base::Context;
using qm::httpc::Request;
using qm::testsupport::HttpReply;
using qm::testsupport::HttpRequest;
using qm::testsupport::HttpServer;

TEST(Httpc, StatusTextHeadersAndBody) {
  HttpServer srv(std::vector<HttpReply>{{404, "", {{"X-Why", "gone"}}, "nothing here"}});
  auto client = qm::httpc::NewClient();
  Request req{.Method = "DELETE", .URL = srv.URL() + "/api/queue/abc%2Fdef", .Header = {{"X-Test", "1"}}};
  auto resp = client->Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->StatusCode, 404);
  EXPECT_EQ(resp->Status, "404 Not Found");
  EXPECT_EQ(resp->Body, "nothing here");
  auto got = srv.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Method, "DELETE");
  EXPECT_EQ(got[0].Target, "/api/queue/abc%2Fdef");  // the escaped segment arrives as sent
  // Sent as X-Test and looked up as x-test, since letter case in HTTP header names carries no
  // meaning.
  EXPECT_EQ(got[0].Header("x-test"), "1");
}

TEST(Httpc, RedirectsFollowedUpToTheLimit) {
  HttpServer srv([](const HttpRequest& r) {
    if (r.Target == "/final") return HttpReply{200, "", {}, "done"};
    // The number in the path counts down: /9 leads to /8 and so on to /0, which leads to /final.
    // That is nine steps plus one, ten redirects; /10 needs eleven and must fail. std::stoi throws
    // on a path without a number, so /final has to be answered before this line.
    int hop = std::stoi(r.Target.substr(1));
    return HttpReply{302, "", {{"Location", "/" + (hop == 0 ? std::string("final") : std::to_string(hop - 1))}}, ""};
  });
  auto client = qm::httpc::NewClient();
  auto ok = client->Do(Context::Background(), Request{.URL = srv.URL() + "/9"});  // ten redirects
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Body, "done");
  auto tooMany = client->Do(Context::Background(), Request{.URL = srv.URL() + "/10"});
  EXPECT_FALSE(tooMany);
}

TEST(Httpc, StreamsToSinkWithProgressAndSinkErrorsAbort) {
  std::string big(300000, 'x');
  HttpServer srv(std::vector<HttpReply>{{200, "", {}, big}});
  auto client = qm::httpc::NewClient();
  std::string got;
  int64_t lastReceived = 0, lastTotal = 0;
  auto resp = client->Stream(
      Context::Background(), Request{.URL = srv.URL() + "/doc.pdf"},
      [&](std::string_view c) -> qm::base::Result<void> {
        // The chunk is only a view, so the sink copies it into a string that outlives the call.
        got.append(c);
        return {};
      },
      [&](int64_t received, int64_t total) {
        lastReceived = received;
        lastTotal = total;
      });
  ASSERT_TRUE(resp);
  EXPECT_TRUE(resp->Body.empty());
  EXPECT_EQ(got, big);
  // Progress counts are running totals, not chunk sizes: the last call reports the whole 300000
  // bytes as both received and total.
  EXPECT_EQ(lastReceived, 300000);
  EXPECT_EQ(lastTotal, 300000);

  auto failed = client->Stream(Context::Background(), Request{.URL = srv.URL() + "/doc.pdf"},
                               [](std::string_view) -> qm::base::Result<void> { return qm::base::Fail("disk full"); });
  ASSERT_FALSE(failed);
  // The sink's own message comes back behind the method and URL, so the caller can tell which
  // download failed.
  EXPECT_EQ(failed.error().Text(), "Get \"" + srv.URL() + "/doc.pdf\": disk full");
}

TEST(Httpc, TimeoutEndsTheExchangeAtOnce) {
  HttpServer srv(std::vector<HttpReply>{{.Status = 200, .Body = "late", .Delay = 30s}});
  auto client = qm::httpc::NewClient();
  auto start = std::chrono::steady_clock::now();
  auto timedOut = client->Do(Context::Background(), Request{.URL = srv.URL() + "/slow", .Timeout = 200ms});
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(timedOut.error().Is(qm::base::DeadlineExceeded())) << timedOut.error().Text();
  // Ended long before the server's 30 s delay.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(Httpc, CancelEndsTheExchangeAtOnce) {
  if (qm::testsupport::UnderWine()) {
    GTEST_SKIP() << "Wine's WinHTTP does not end a waiting call when its request handle is closed, as Windows does";
  }
  HttpServer srv(std::vector<HttpReply>{{.Status = 200, .Body = "late", .Delay = 30s}});
  auto client = qm::httpc::NewClient();
  auto c = Context::WithCancel(Context::Background());
  std::thread canceler([&] {
    // Waits until the server has seen the request, so the cancel hits a call in progress and not
    // one that has yet to start. If the request does not show up within 10 s, the cancel still
    // follows.
    srv.WaitRequests(1, 10s);
    c.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto canceled = client->Do(c.ctx, Request{.URL = srv.URL() + "/slow"});
  // The join comes before the first ASSERT: a failed ASSERT returns from the test, and destroying
  // a thread that is still joinable terminates the program.
  canceler.join();
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(qm::base::Canceled())) << canceled.error().Text();
  EXPECT_EQ(canceled.error().Text(), "Get \"" + srv.URL() + "/slow\": context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(Httpc, TransportErrorsAreWrappedWithMethodAndURL) {
  qm::testsupport::RefusingPort refusing;
  ASSERT_TRUE(refusing.Ok());
  uint16_t port = refusing.Port();
  auto client = qm::httpc::NewClient();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto r = client->Do(Context::Background(), Request{.Method = "DELETE", .URL = url});
  ASSERT_FALSE(r);
  // Only the front of the text is compared, as the rest is the transport's own wording. Note that
  // DELETE is written "Delete" here.
  EXPECT_TRUE(r.error().Text().starts_with("Delete \"" + url + "\": ")) << r.error().Text();

  HttpServer dropper(std::vector<HttpReply>{{.Drop = true}});
  auto dropped = client->Do(Context::Background(), Request{.URL = dropper.URL()});
  EXPECT_FALSE(dropped);
}

TEST(Httpc, ResponseCanBeRefusedBeforeItsBody) {
  HttpServer srv([](const HttpRequest& r) {
    if (r.Target == "/moved") return HttpReply{302, "", {{"Location", "/gone"}}, "redirect body"};
    return HttpReply{404, "", {{"X-Why", "gone"}}, std::string(100000, 'e')};
  });
  auto client = qm::httpc::NewClient();
  int calls = 0;
  std::string seen;
  size_t sunk = 0;
  Request req{.URL = srv.URL() + "/moved"};
  req.OnResponse = [&](const qm::httpc::Response& r) -> qm::base::Result<void> {
    ++calls;
    // Overwritten on each call, so after a redirect it would show whether the 302 or the final 404
    // came last.
    seen = r.Status;
    if (r.StatusCode != 200) return qm::base::Fail("refused " + r.Status);
    return {};
  };
  auto resp = client->Stream(Context::Background(), req, [&](std::string_view c) -> qm::base::Result<void> {
    sunk += c.size();
    return {};
  });
  ASSERT_FALSE(resp);
  // The error names the URL that was asked for, /moved, though the refused 404 came from /gone.
  EXPECT_EQ(resp.error().Text(), "Get \"" + srv.URL() + "/moved\": refused 404 Not Found");
  EXPECT_EQ(calls, 1);  // the final response only, not the redirect
  EXPECT_EQ(seen, "404 Not Found");
  // None of the 100000 body bytes reached the sink: the refusal took effect before the body was
  // handed on.
  EXPECT_EQ(sunk, 0u);

  // Accepted: the body flows; an empty body never calls it.
  HttpServer ok(std::vector<HttpReply>{{200, "", {}, "body"}, {204, "", {}, ""}});
  calls = 0;
  Request accept{.URL = ok.URL()};
  // The copied callback still refers to the same calls and seen, hence the reset of calls above.
  accept.OnResponse = req.OnResponse;
  auto body = client->Do(Context::Background(), accept);
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(body->Body, "body");
  EXPECT_EQ(calls, 1);
  auto empty = client->Do(Context::Background(), accept);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(empty->StatusCode, 204);
  EXPECT_EQ(calls, 1);
}
