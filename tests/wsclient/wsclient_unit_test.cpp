#include <gtest/gtest.h>

#include <map>

#include "wsclient/endpoint.h"
#include "wsclient/wsclient.h"

using namespace qm::wsclient;

TEST(WsDecode, Frames) {
  struct Case {
    std::string name, frame, type, data;
    bool raw;  // Raw holds the whole frame
  } cases[] = {
      {"ping without data", R"({"type":"ping"})", "ping", "", false},
      {"data kept as received", R"({"type":"print_label","data": {"pdf_url" : "http://x/1.pdf"} })", "print_label",
       R"({"pdf_url" : "http://x/1.pdf"})", false},
      {"data null", R"({"type":"ping","data":null})", "ping", "null", false},
      {"data scalar and extra keys", R"({"id":7,"data":[1,"]}"],"type":"x","more":{"a":"}"}})", "x",
       R"([1,"]}"])", false},
      {"escaped quote inside data", R"({"data":{"a":"\"}]"},"type":"x"})", "x", R"({"a":"\"}]"})", false},
      {"keys match case-insensitively", R"({"TYPE":"ping","Data":1})", "ping", "1", false},
      {"later member wins", R"({"type":"a","type":"b","data":1,"data":2})", "b", "2", false},
      {"null type leaves the earlier one", R"({"type":"a","type":null})", "a", "", false},
      {"escaped type", R"({"type":"p\u0069ng"})", "ping", "", false},
      {"typed text stays typed", R"({"type":"text","data":"hi"})", "text", R"("hi")", false},
      {"task envelope without type", R"({"uuid":"u1","task":"{}"})", "text", "", true},
      {"empty type", R"({"type":"","data":1})", "text", "", true},
      {"null type only", R"({"type":null})", "text", "", true},
      {"type not text", R"({"type":5})", "text", "", true},
      {"type object", R"({"type":{"a":1}})", "text", "", true},
      {"bare JSON text", R"("ping")", "text", "", true},
      {"number", "42", "text", "", true},
      {"array", R"([{"type":"ping"}])", "text", "", true},
      {"invalid JSON", R"({"type":"ping")", "text", "", true},
      {"trailing garbage", R"({"type":"ping"} x)", "text", "", true},
      {"plain text", "Invalid printer token", "text", "", true},
      {"URL", "https://example.test/invoices/1.pdf", "text", "", true},
      {"empty frame", "", "text", "", true},
      {"not UTF-8 is read as Go reads it", "{\"type\":\"p\xff\"}", "p\xEF\xBF\xBD", "", false},
      {"half an emoji in the data", R"({"type":"print_label","data":{"a":"\ud83d"}})", "print_label",
       R"({"a":"\ud83d"})", false},
      {"binary bytes", std::string("\x00\x01\xfe\xff{", 5), "text", "", true},
  };
  for (const auto& c : cases) {
    Message m = Decode(c.frame);
    EXPECT_EQ(m.Type, c.type) << c.name;
    EXPECT_EQ(m.Data, c.data) << c.name;
    EXPECT_EQ(m.Raw, c.raw ? c.frame : "") << c.name;
  }
}

TEST(WsDecode, HugeFrameBecomesText) {
  std::string frame = R"({"type":"x","data":")" + std::string(1 << 20, 'a');  // unterminated
  Message m = Decode(frame);
  EXPECT_EQ(m.Type, "text");
  EXPECT_EQ(m.Raw.size(), frame.size());
  std::string ok = R"({"data":")" + std::string(1 << 20, 'b') + R"(","type":"big"})";
  m = Decode(ok);
  EXPECT_EQ(m.Type, "big");
  EXPECT_EQ(m.Data.size(), (1u << 20) + 2);
}

TEST(WsEndpoint, ParseURL) {
  struct Case {
    std::string url;
    bool ok;
    bool tls;
    std::string host;
    uint16_t port;
    std::string target, hostHeader;
  } cases[] = {
      {"ws://127.0.0.1:8080/ws/print", true, false, "127.0.0.1", 8080, "/ws/print", "127.0.0.1:8080"},
      {"WSS://Example.test/a?b=c#frag", true, true, "Example.test", 443, "/a?b=c", "Example.test"},
      {"ws://example.test", true, false, "example.test", 80, "/", "example.test"},
      {"ws://example.test?x=1", true, false, "example.test", 80, "/?x=1", "example.test"},
      {"ws://example.test:80/", true, false, "example.test", 80, "/", "example.test"},
      {"wss://[::1]:9443/x", true, true, "::1", 9443, "/x", "[::1]:9443"},
      {"wss://[::1]/", true, true, "::1", 443, "/", "[::1]"},
      {"http://example.test/", false},
      {"example.test/ws", false},
      {"ws://user:pw@example.test/", false},
      {"ws://example.test/a b", false},
      {"ws://example.test/a\r\nX: y", false},
      {"ws://example.test:0/", false},
      {"ws://example.test:65536/", false},
      {"ws://example.test:12x/", false},
      {"ws://:80/", false},
      {"ws://[::1/", false},
      {"ws://[zz::1]:80/", false},
  };
  for (const auto& c : cases) {
    auto r = ParseURL(c.url);
    ASSERT_EQ(r.has_value(), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_NE(r.error().Text().find("malformed ws or wss URL"), std::string::npos) << r.error().Text();
      continue;
    }
    EXPECT_EQ(r->TLS, c.tls) << c.url;
    EXPECT_EQ(r->Host, c.host) << c.url;
    EXPECT_EQ(r->Port, c.port) << c.url;
    EXPECT_EQ(r->Target, c.target) << c.url;
    EXPECT_EQ(r->HostHeader, c.hostHeader) << c.url;
  }
}

TEST(WsEndpoint, ProxyFromEnvironment) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    std::string name, url;
    Env env;
    std::string want;  // Display of the proxy, "" for direct, "error" for a refused setting
    std::string auth = "";
  } cases[] = {
      {"nothing set", "ws://a.test/", {}, ""},
      {"http_proxy for ws", "ws://a.test/", {{"http_proxy", "http://p.test:3128"}}, "http://p.test:3128"},
      {"http_proxy not for wss", "wss://a.test/", {{"http_proxy", "http://p.test:3128"}}, ""},
      {"https_proxy for wss", "wss://a.test/", {{"https_proxy", "http://p.test:3128"}}, "http://p.test:3128"},
      {"upper case", "wss://a.test/", {{"HTTPS_PROXY", "p.test:8080"}}, "http://p.test:8080"},
      {"lower case first", "ws://a.test/", {{"http_proxy", "http://l.test:1"}, {"HTTP_PROXY", "http://u.test:2"}},
       "http://l.test:1"},
      {"all_proxy as fallback", "wss://a.test/", {{"all_proxy", "http://all.test:3"}}, "http://all.test:3"},
      {"scheme proxy before all_proxy", "ws://a.test/", {{"all_proxy", "http://all.test:3"}, {"http_proxy", "h.test:4"}},
       "http://h.test:4"},
      {"empty value is unset", "ws://a.test/", {{"http_proxy", ""}, {"ALL_PROXY", "http://all.test:5"}},
       "http://all.test:5"},
      {"default port 80", "ws://a.test/", {{"http_proxy", "http://p.test/"}}, "http://p.test:80"},
      {"IPv6 proxy", "ws://a.test/", {{"http_proxy", "http://[::1]:3128"}}, "http://[::1]:3128"},
      {"credentials", "ws://a.test/", {{"http_proxy", "http://user:p%40ss@p.test:3128"}}, "http://p.test:3128",
       "Basic dXNlcjpwQHNz"},
      {"socks refused", "ws://a.test/", {{"http_proxy", "socks5://p.test:1080"}}, "error"},
      {"https proxy refused", "wss://a.test/", {{"https_proxy", "https://p.test:443"}}, "error"},
      {"bad port", "ws://a.test/", {{"http_proxy", "http://p.test:99999"}}, "error"},
      {"no_proxy star", "ws://a.test/", {{"http_proxy", "p.test:1"}, {"no_proxy", "*"}}, ""},
      {"no_proxy exact", "ws://a.test/", {{"http_proxy", "p.test:1"}, {"no_proxy", "b.test, a.test"}}, ""},
      {"no_proxy suffix", "ws://x.a.test/", {{"http_proxy", "p.test:1"}, {"no_proxy", "a.test"}}, ""},
      {"no_proxy dot suffix", "ws://x.a.test/", {{"http_proxy", "p.test:1"}, {"no_proxy", ".a.test"}}, ""},
      {"no_proxy not a suffix", "ws://xa.test/", {{"http_proxy", "p.test:1"}, {"no_proxy", "a.test"}},
       "http://p.test:1"},
      {"no_proxy upper case", "ws://A.Test/", {{"http_proxy", "p.test:1"}, {"NO_PROXY", "a.TEST"}}, ""},
      {"no_proxy port match", "ws://a.test:8080/", {{"http_proxy", "p.test:1"}, {"no_proxy", "a.test:8080"}}, ""},
      {"no_proxy port mismatch", "ws://a.test:8081/", {{"http_proxy", "p.test:1"}, {"no_proxy", "a.test:8080"}},
       "http://p.test:1"},
      {"no_proxy IP", "ws://127.0.0.1:9/", {{"http_proxy", "p.test:1"}, {"no_proxy", "127.0.0.1"}}, ""},
      {"no_proxy CIDR", "ws://10.1.2.3/", {{"http_proxy", "p.test:1"}, {"no_proxy", "10.0.0.0/8"}}, ""},
      {"no_proxy CIDR miss", "ws://11.1.2.3/", {{"http_proxy", "p.test:1"}, {"no_proxy", "10.0.0.0/8"}},
       "http://p.test:1"},
      {"no_proxy IPv6", "ws://[::1]:9/", {{"http_proxy", "p.test:1"}, {"no_proxy", "::1"}}, ""},
      {"no_proxy IPv6 CIDR", "ws://[fd00::5]/", {{"http_proxy", "p.test:1"}, {"no_proxy", "fd00::/8"}}, ""},
      {"no_proxy IPv4 rule, IPv6 host", "ws://[::1]/", {{"http_proxy", "p.test:1"}, {"no_proxy", "127.0.0.0/8"}},
       "http://p.test:1"},
  };
  for (const auto& c : cases) {
    auto ep = ParseURL(c.url);
    ASSERT_TRUE(ep) << c.name;
    Getenv getenv = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    auto p = ProxyFor(*ep, getenv);
    if (c.want == "error") {
      EXPECT_FALSE(p) << c.name;
      if (!p) {
        EXPECT_EQ(p.error().Text().find("p.test"), std::string::npos) << "proxy setting leaked: " << c.name;
      }
      continue;
    }
    ASSERT_TRUE(p) << c.name << ": " << p.error().Text();
    if (c.want.empty()) {
      EXPECT_FALSE(p->has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(p->has_value()) << c.name;
    EXPECT_EQ((*p)->Display, c.want) << c.name;
    EXPECT_EQ((*p)->Authorization, c.auth) << c.name;
  }
}
