#include "wsclient/endpoint.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "base/quote.h"

namespace qm::wsclient {
namespace {

using base::Error;
using base::Fail;
using base::Failf;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<uint16_t> ParsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v == 0 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// An IP address as 16 bytes (IPv4 mapped into the low four with a marker), for no_proxy comparisons.
struct IP {
  std::array<uint8_t, 16> b{};
  bool v4 = false;
};

std::optional<IP> ParseIPv4(std::string_view s) {
  IP ip;
  ip.v4 = true;
  for (int i = 0; i < 4; ++i) {
    size_t dot = i < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view part = s.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc() || p != part.data() + part.size() || v > 255) return std::nullopt;
    ip.b[12 + i] = static_cast<uint8_t>(v);
    s.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return ip;
}

std::optional<IP> ParseIPv6(std::string_view s) {
  std::vector<uint16_t> head, tail;
  bool compressed = false;
  std::optional<IP> v4tail;
  size_t dc = s.find("::");
  auto groups = [&](std::string_view part, std::vector<uint16_t>& out, bool allowV4) -> bool {
    if (part.empty()) return true;
    while (true) {
      size_t colon = part.find(':');
      std::string_view g = part.substr(0, colon);
      if (colon == std::string_view::npos && allowV4 && g.find('.') != std::string_view::npos) {
        v4tail = ParseIPv4(g);
        return v4tail.has_value();
      }
      if (g.empty() || g.size() > 4) return false;
      unsigned v = 0;
      auto [p, ec] = std::from_chars(g.data(), g.data() + g.size(), v, 16);
      if (ec != std::errc() || p != g.data() + g.size()) return false;
      out.push_back(static_cast<uint16_t>(v));
      if (colon == std::string_view::npos) return true;
      part.remove_prefix(colon + 1);
    }
  };
  if (dc != std::string_view::npos) {
    compressed = true;
    if (s.find("::", dc + 1) != std::string_view::npos) return std::nullopt;
    if (!groups(s.substr(0, dc), head, false) || !groups(s.substr(dc + 2), tail, true)) return std::nullopt;
  } else if (!groups(s, head, true)) {
    return std::nullopt;
  }
  size_t n = head.size() + tail.size() + (v4tail ? 2 : 0);
  if (compressed ? n > 7 : n != 8) return std::nullopt;
  IP ip;
  size_t k = 0;
  for (uint16_t g : head) {
    ip.b[k++] = static_cast<uint8_t>(g >> 8);
    ip.b[k++] = static_cast<uint8_t>(g);
  }
  k = 16 - 2 * tail.size() - (v4tail ? 4 : 0);
  for (uint16_t g : tail) {
    ip.b[k++] = static_cast<uint8_t>(g >> 8);
    ip.b[k++] = static_cast<uint8_t>(g);
  }
  if (v4tail) std::copy(v4tail->b.begin() + 12, v4tail->b.end(), ip.b.begin() + 12);
  return ip;
}

std::optional<IP> ParseIP(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (s.find(':') != std::string_view::npos) return ParseIPv6(s);
  return ParseIPv4(s);
}

bool InPrefix(const IP& ip, const IP& net, int bits) {
  if (ip.v4 != net.v4) return false;
  int offset = ip.v4 ? 12 * 8 : 0;
  for (int i = 0; i < bits; ++i) {
    int bit = offset + i;
    uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
    if ((ip.b[bit / 8] & mask) != (net.b[bit / 8] & mask)) return false;
  }
  return true;
}

// Splits "host[:port]" or "[v6]:port"; port 0 when absent.
std::optional<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view hp, bool requireHost) {
  std::string host;
  std::string_view rest;
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(hp.substr(1, close - 1));
    rest = hp.substr(close + 1);
    if (!ParseIPv6(host)) return std::nullopt;
  } else {
    size_t colon = hp.rfind(':');
    if (colon != std::string_view::npos && hp.find(':') != colon) {
      // A bare IPv6 literal without port (allowed in no_proxy lists).
      host = std::string(hp);
      rest = {};
    } else {
      host = std::string(hp.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view{} : hp.substr(colon);
    }
  }
  if (requireHost && host.empty()) return std::nullopt;
  uint16_t port = 0;
  if (!rest.empty()) {
    if (rest.front() != ':') return std::nullopt;
    auto p = ParsePort(rest.substr(1));
    if (!p) return std::nullopt;
    port = *p;
  }
  return std::make_pair(host, port);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool Unsafe(char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }

std::string FirstSet(const Getenv& getenv, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    const char* v = getenv(n);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

// True when no_proxy sends the endpoint directly.
bool Bypassed(const Endpoint& ep, std::string_view noProxy) {
  std::string host = Lower(ep.Host);
  std::optional<IP> hostIP = ParseIP(host);
  while (!noProxy.empty()) {
    size_t comma = noProxy.find(',');
    std::string_view entry = Trim(noProxy.substr(0, comma));
    noProxy = comma == std::string_view::npos ? std::string_view{} : noProxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string e = Lower(entry);
    if (size_t slash = e.find('/'); slash != std::string::npos) {
      auto net = ParseIP(e.substr(0, slash));
      int bits = -1;
      std::string_view b = std::string_view(e).substr(slash + 1);
      auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
      if (!net || !hostIP || ec != std::errc() || p != b.data() + b.size()) continue;
      if (bits < 0 || bits > (net->v4 ? 32 : 128)) continue;
      if (InPrefix(*hostIP, *net, bits)) return true;
      continue;
    }
    auto hp = SplitHostPort(e, true);
    if (!hp) continue;
    if (hp->second != 0 && hp->second != ep.Port) continue;
    std::string name = hp->first;
    if (auto ip = ParseIP(name)) {
      if (hostIP && ip->b == hostIP->b && ip->v4 == hostIP->v4) return true;
      continue;
    }
    if (name.starts_with("*.")) name.erase(0, 2);
    if (!name.empty() && name.front() == '.') name.erase(0, 1);
    if (name.empty()) continue;
    if (host == name || (host.size() > name.size() && host.ends_with(name) &&
                         host[host.size() - name.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

}  // namespace

base::Result<Endpoint> ParseURL(std::string_view url) {
  auto bad = [&](std::string_view why) {
    return Failf("malformed ws or wss URL {}: {}", base::Quote(url), why);
  };
  if (std::any_of(url.begin(), url.end(), Unsafe)) return bad("blank or control character");
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return bad("missing scheme");
  std::string scheme = Lower(url.substr(0, sep));
  Endpoint ep;
  if (scheme == "ws") {
    ep.TLS = false;
  } else if (scheme == "wss") {
    ep.TLS = true;
  } else {
    return bad("scheme must be ws or wss");
  }
  std::string_view rest = url.substr(sep + 3);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return bad("user information is not supported");
  auto hp = SplitHostPort(authority, true);
  if (!hp) return bad("bad host or port");
  ep.Host = hp->first;
  uint16_t def = ep.TLS ? 443 : 80;
  ep.Port = hp->second != 0 ? hp->second : def;
  bool v6 = ep.Host.find(':') != std::string::npos;
  ep.HostHeader = v6 ? "[" + ep.Host + "]" : ep.Host;
  if (ep.Port != def) ep.HostHeader += fmt::format(":{}", ep.Port);
  ep.Target = target.empty() || target.front() == '?' ? "/" + std::string(target) : std::string(target);
  return ep;
}

base::Result<std::optional<Proxy>> ProxyFor(const Endpoint& ep, const Getenv& getenv) {
  std::string setting = ep.TLS ? FirstSet(getenv, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                               : FirstSet(getenv, {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
  if (setting.empty()) return std::optional<Proxy>{};
  if (Bypassed(ep, FirstSet(getenv, {"no_proxy", "NO_PROXY"}))) return std::optional<Proxy>{};

  // The proxy's own URL is kept out of error texts: it may hold a password.
  std::string_view s = Trim(setting);
  size_t sep = s.find("://");
  if (sep != std::string_view::npos) {
    std::string scheme = Lower(s.substr(0, sep));
    if (scheme != "http") return Failf("proxy scheme {} is not supported (only http)", base::Quote(scheme));
    s.remove_prefix(sep + 3);
  }
  s = s.substr(0, s.find_first_of("/?#"));
  Proxy p;
  if (size_t at = s.rfind('@'); at != std::string_view::npos) {
    std::string_view info = s.substr(0, at);
    s.remove_prefix(at + 1);
    size_t colon = info.find(':');
    auto user = PercentDecode(info.substr(0, colon));
    auto pass = PercentDecode(colon == std::string_view::npos ? std::string_view{} : info.substr(colon + 1));
    if (!user || !pass) return Fail("proxy setting: bad percent-encoding in user information");
    p.Authorization = "Basic " + Base64(*user + ":" + *pass);
  }
  if (std::any_of(s.begin(), s.end(), Unsafe)) return Fail("proxy setting: blank or control character");
  auto hp = SplitHostPort(s, true);
  if (!hp) return Fail("proxy setting: bad host or port");
  p.Host = hp->first;
  p.Port = hp->second != 0 ? hp->second : 80;
  bool v6 = p.Host.find(':') != std::string::npos;
  p.Display = fmt::format("http://{}:{}", v6 ? "[" + p.Host + "]" : p.Host, p.Port);
  return std::optional<Proxy>(std::move(p));
}

}  // namespace qm::wsclient
