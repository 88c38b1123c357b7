// One thread accepts; each connection gets a thread that reads one request, answers it and closes. Waits
// (slow answers, pauses between chunks, stalls) end at once when the simulator stops.
#include "relsim/relsim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace qm::relsim {

namespace {

// Imitates a release-hosting HTTP service on loopback, with faults chosen by a Scenario that can
// be replaced while it runs. Listen binds the socket and hands it to Impl, whose acceptor thread
// starts a worker for each connection. A worker parses the request, logs it and copies the current
// scenario under the mutex, then answers from that copy, so a change made meanwhile affects later
// requests only. Files turns the scenario into the list that both the release JSON and the
// downloads index. The one mutex guards the scenario, the request log, the open connections and
// the stop flag, and the condition variable wakes waiting workers on shutdown.
constexpr std::string_view kSums = "SHA256SUMS";

// Unlisted codes get a placeholder word, so a scenario may use a status that is not in the table.
std::string Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Fills the content with a xorshift sequence that starts from the same nonzero value on each call.
// Equal sizes therefore give equal bytes and equal digests, and a shorter result is a prefix of a
// longer one. The start must not be zero, or the sequence would stay at zero.
std::string Generated(int64_t size) {
  std::string out(static_cast<size_t>(size), '\0');
  uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

// Content is a full copy, so a worker can keep sending it after the scenario has been replaced.
struct Served {
  std::string Name;
  std::string Content;
  bool Faulty;  // the scenario's delivery faults apply
};

class Impl final : public Server {
 public:
  Impl(int fd, uint16_t port, Scenario s, std::function<void(const std::string&)> say)
      : fd_(fd), port_(port), scenario_(std::move(s)), say_(std::move(say)) {
    // Started in the constructor body, when the mutex, the flag and the containers the thread uses
    // already exist.
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~Impl() override {
    {
      // The flag is set under the mutex so that a waiting worker cannot miss it between its check
      // and its sleep. Shutting the sockets down makes blocked recv and send calls return; the
      // descriptors are closed later by their workers.
      std::lock_guard<std::mutex> g(mu_);
      stopping_ = true;
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    // Once the acceptor is gone no worker can be added, so the list taken below is complete.
    acceptor_.join();
    ::close(fd_);
    std::vector<std::thread> workers;
    {
      // The threads are moved out and joined without the mutex, because each worker takes it to
      // finish; joining while holding it would deadlock.
      std::lock_guard<std::mutex> g(mu_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
  }

  uint16_t Port() const override { return port_; }
  std::string URL() const override { return fmt::format("http://127.0.0.1:{}", port_); }
  void SetScenario(Scenario s) override {
    std::lock_guard<std::mutex> g(mu_);
    scenario_ = std::move(s);
  }
  std::vector<std::string> Requests() const override {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }

 private:
  void Accept() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // The stop check and the registration share one lock. A connection is either registered
      // before the destructor walks open_, or seen here after the flag is set and closed at once.
      std::lock_guard<std::mutex> g(mu_);
      if (stopping_) {
        if (c >= 0) ::close(c);
        return;
      }
      if (c < 0) continue;
      open_.insert(c);
      workers_.emplace_back([this, c] {
        Serve(c);
        // Erasing and closing under one lock keeps the destructor from shutting down a descriptor
        // number that has already been closed and reused.
        std::lock_guard<std::mutex> g2(mu_);
        open_.erase(c);
        ::close(c);
      });
    }
  }

  // Waits up to ms; false when the simulator stops first.
  bool Pause(int ms) {
    // The wait returns the value of the predicate, so a timeout gives false, turned here into
    // true. The mutex is released while waiting.
    std::unique_lock<std::mutex> lk(mu_);
    return !cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return stopping_; });
  }

  static bool Send(int c, std::string_view data) {
    while (!data.empty()) {
      // send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns
      // a vanished client into an error instead of a SIGPIPE.
      ssize_t n = ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  static void Reply(int c, int status, std::string_view type, std::string_view body) {
    Send(c, fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                        status, Reason(status), type, body.size()));
    Send(c, body);
  }

  // Lists the assets in scenario order and puts the checksum file last, so an index below
  // Assets.size() is also the asset's index. Sums set to "none" drops that file; "wrong" hashes
  // each content with an extra x, giving well-formed sums that do not match.
  std::vector<Served> Files(const Scenario& s) const {
    std::vector<Served> out;
    std::string sums;
    for (const Asset& a : s.Assets) {
      out.push_back({a.Name, a.Content, true});
      if (a.InSums) {
        std::string hex = Sha256Hex(s.Sums == "wrong" ? a.Content + "x" : a.Content);
        sums += fmt::format("{}  {}\n", hex, a.Name);
      }
    }
    if (s.Sums != "none") out.push_back({std::string(kSums), sums, false});
    return out;
  }

  std::string ReleaseJson(const Scenario& s) const {
    auto files = Files(s);
    base::Json assets = base::Json::array();
    for (size_t i = 0; i < files.size(); ++i) {
      // The checksum file has no Asset behind it, so it gets its true size and digest.
      const Asset* a = i < s.Assets.size() ? &s.Assets[i] : nullptr;
      base::Json j{{"url", fmt::format("{}/assets/{}", URL(), i)},
                   {"id", 1000 + i},
                   {"name", files[i].Name},
                   {"content_type", "application/octet-stream"},
                   {"size", a != nullptr && a->StatedSize ? *a->StatedSize
                                                          : static_cast<int64_t>(files[i].Content.size())},
                   {"browser_download_url", fmt::format("{}/download/{}", URL(), i)}};
      // "auto" gives the true digest, "wrong" a valid one for other bytes, "none" leaves the field
      // out, and other text is sent as it stands.
      std::string digest = a == nullptr ? "auto" : a->Digest;
      if (digest == "auto") {
        j["digest"] = "sha256:" + Sha256Hex(files[i].Content);
      } else if (digest == "wrong") {
        j["digest"] = "sha256:" + Sha256Hex(files[i].Content + "x");
      } else if (digest != "none") {
        j["digest"] = digest;
      }
      assets.push_back(std::move(j));
    }
    base::Json rel{{"url", fmt::format("{}/repos/{}/releases/1", URL(), s.Repo)},
                   {"html_url", fmt::format("https://github.example/{}/releases/tag/{}", s.Repo, s.Tag)},
                   {"id", 1},
                   {"tag_name", s.Tag},
                   {"name", s.Tag},
                   {"draft", s.Draft},
                   {"prerelease", s.Prerelease},
                   {"created_at", s.PublishedAt},
                   {"published_at", s.PublishedAt},
                   {"assets", std::move(assets)},
                   {"body", s.Notes}};
    return base::Dump(rel);
  }

  // Faults apply only when f.Faulty is set, so the checksum file arrives whole even in a failing
  // scenario.
  void ServeAsset(int c, const Scenario& s, const Served& f) {
    if (f.Faulty && s.AssetStatus != 200) {
      Reply(c, s.AssetStatus, "text/plain", Reason(s.AssetStatus));
      return;
    }
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    if (!f.Faulty || !s.NoLength) {
      // The stated length may differ from what is sent: with 10 bytes of content and a stated 20,
      // the client sees the connection close 10 bytes early. NoLength wins over it and leaves the
      // close as the only end mark.
      int64_t length = f.Faulty && s.ContentLength ? *s.ContentLength : static_cast<int64_t>(f.Content.size());
      head += fmt::format("Content-Length: {}\r\n", length);
    }
    head += "Connection: close\r\n\r\n";
    if (!Send(c, head)) return;
    std::string_view body = f.Content;
    int64_t sent = 0;
    size_t chunk = f.Faulty && s.ChunkSize > 0 ? s.ChunkSize : body.size();
    while (!body.empty()) {
      size_t n = std::min(chunk, body.size());
      // Trims the chunk to end exactly at the limit. With 10 bytes, chunks of 4 and a cut at 6, it
      // sends 4, then 2, then closes, though the header still says 10. A cut at 0 sends only the
      // headers.
      if (f.Faulty && s.CutAt) n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), *s.CutAt - sent));
      if (f.Faulty && s.StallAt) {
        n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), *s.StallAt - sent));
      }
      if (n > 0 && !Send(c, body.substr(0, n))) return;
      body.remove_prefix(n);
      sent += static_cast<int64_t>(n);
      if (f.Faulty && s.CutAt && sent >= *s.CutAt) return;
      // Keeps the connection open and silent until the simulator stops. When both limits are
      // equal, the cut above is reached first.
      if (f.Faulty && s.StallAt && sent >= *s.StallAt) {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return stopping_; });
        return;
      }
      if (f.Faulty && s.ChunkDelayMs > 0 && !body.empty() && !Pause(s.ChunkDelayMs)) return;
    }
  }

  void Serve(int c) {
    std::string buf;
    char chunk[4096];
    while (buf.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      if (n <= 0 || buf.size() > 64 * 1024) return;
      buf.append(chunk, static_cast<size_t>(n));
    }
    std::string_view first(buf.data(), buf.find("\r\n"));
    // The target lies between the first and last space: in GET /x HTTP/1.1 they are at 3 and 6,
    // which gives /x. A line with a single space is refused with 400.
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 <= sp1) return Reply(c, 400, "text/plain", "bad request");
    std::string method(first.substr(0, sp1)), target(first.substr(sp1 + 1, sp2 - sp1 - 1));
    Scenario s;
    {
      std::lock_guard<std::mutex> g(mu_);
      requests_.push_back(method + " " + target);
      s = scenario_;
    }
    // Called without the mutex, so the callback may itself ask for Requests(). Workers can call it
    // at the same time, so it must tolerate that.
    if (say_) say_(fmt::format("{} {}", method, target));

    if (method == "POST" && target == "/control/scenario") {
      size_t head = buf.find("\r\n\r\n") + 4;
      std::string body = buf.substr(head);
      size_t want = 0;
      // Only the headers are lowered, to find the length in any letter case; the body keeps its
      // own. The leading line break ties the match to the start of a line, and 17 is the length of
      // the searched text.
      std::string lower = buf.substr(0, head);
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
        want = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
      }
      // Part of the body may have arrived with the headers, so only the remainder is read. The
      // loop stops asking for more at 64 MiB.
      while (body.size() < want && body.size() < (1u << 26)) {
        ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        body.append(chunk, static_cast<size_t>(n));
      }
      auto j = base::ParseJson(body);
      auto next = j ? ScenarioFromJson(*j) : base::Result<Scenario>(std::unexpected(j.error()));
      if (!next) return Reply(c, 400, "text/plain", next.error().Text());
      SetScenario(std::move(*next));
      return Reply(c, 204, "text/plain", "");
    }
    if (method == "GET" && target == "/control/requests") {
      // The list includes this very request, which was logged above.
      return Reply(c, 200, "application/json", base::Dump(base::Json(Requests())));
    }
    if (method != "GET") return Reply(c, 400, "text/plain", "only GET");

    if (target == fmt::format("/repos/{}/releases/latest", s.Repo)) {
      // The delay comes before the status checks, so failures are slow too.
      if (s.ReleaseDelayMs > 0 && !Pause(s.ReleaseDelayMs)) return;
      if (s.Status == 404) {
        return Reply(c, 404, "application/json",
                     R"({"message":"Not Found","documentation_url":"https://docs.github.com/rest"})");
      }
      if (s.Status != 200) return Reply(c, s.Status, "application/json", R"({"message":"simulated failure"})");
      return Reply(c, 200, "application/json; charset=utf-8", s.RawRelease ? *s.RawRelease : ReleaseJson(s));
    }
    if (target.starts_with("/download/")) {
      auto files = Files(s);
      size_t i = std::strtoull(target.c_str() + 10, nullptr, 10);
      // A bare /download/ would parse as 0, so the length check keeps it from returning the first
      // file.
      if (i < files.size() && target.size() > 10) return ServeAsset(c, s, files[i]);
    }
    Reply(c, 404, "application/json", R"({"message":"Not Found"})");
  }

  int fd_;
  uint16_t port_;
  // Mutable because the const methods Requests and, through it, the control request still have to
  // lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  Scenario scenario_;
  std::function<void(const std::string&)> say_;
  std::vector<std::string> requests_;
  std::set<int> open_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  // Two digits per byte keep leading zeros, so 5 becomes 05 and the 32 bytes of SHA-256 give 64
  // characters.
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

base::Result<Scenario> ScenarioFromJson(const base::Json& j) {
  if (!j.is_object()) return base::Fail(base::TypeError(j, "scenario", "object"));
  Scenario s;
  int64_t status = s.Status, releaseDelay = 0, assetStatus = s.AssetStatus, chunkSize = 0, chunkDelay = 0;
  // Minus one stands for no limit, because 0 is a meaningful one: cut_at 0 cuts before the first
  // body byte. Negative input therefore also means no limit.
  int64_t cutAt = -1, stallAt = -1, length = -1;
  std::string raw;
  // All the reads run, in the order written, before the loop looks at a result, so the first
  // failure in this list is the one reported.
  for (auto r : {base::ReadString(j, "repo", s.Repo, "repo"), base::ReadInt(j, "status", status, "status"),
                 base::ReadString(j, "tag", s.Tag, "tag"), base::ReadString(j, "notes", s.Notes, "notes"),
                 base::ReadBool(j, "draft", s.Draft, "draft"),
                 base::ReadBool(j, "prerelease", s.Prerelease, "prerelease"),
                 base::ReadString(j, "published_at", s.PublishedAt, "published_at"),
                 base::ReadString(j, "raw_release", raw, "raw_release"),
                 base::ReadString(j, "sums", s.Sums, "sums"),
                 base::ReadInt(j, "release_delay_ms", releaseDelay, "release_delay_ms"),
                 base::ReadInt(j, "asset_status", assetStatus, "asset_status"),
                 base::ReadInt(j, "chunk_size", chunkSize, "chunk_size"),
                 base::ReadInt(j, "chunk_delay_ms", chunkDelay, "chunk_delay_ms"),
                 base::ReadInt(j, "cut_at", cutAt, "cut_at"), base::ReadInt(j, "stall_at", stallAt, "stall_at"),
                 base::ReadInt(j, "content_length", length, "content_length"),
                 base::ReadBool(j, "no_length", s.NoLength, "no_length")}) {
    if (!r) return base::Fail(r.error());
  }
  s.Status = static_cast<int>(status);
  s.AssetStatus = static_cast<int>(assetStatus);
  s.ReleaseDelayMs = static_cast<int>(releaseDelay);
  s.ChunkDelayMs = static_cast<int>(chunkDelay);
  if (chunkSize > 0) s.ChunkSize = static_cast<size_t>(chunkSize);
  // Presence of the key decides, not its text, so even an empty answer can be simulated.
  if (base::Member(j, "raw_release") != nullptr) s.RawRelease = raw;
  if (cutAt >= 0) s.CutAt = cutAt;
  if (stallAt >= 0) s.StallAt = stallAt;
  if (length >= 0) s.ContentLength = length;
  if (const base::Json* assets = base::Member(j, "assets"); assets != nullptr) {
    if (!assets->is_array()) return base::Fail(base::TypeError(*assets, "assets", "array"));
    for (const base::Json& a : *assets) {
      Asset as;
      std::string file;
      int64_t size = -1, stated = -1;
      for (auto r : {base::ReadString(a, "name", as.Name, "assets.name"),
                     base::ReadString(a, "content", as.Content, "assets.content"),
                     base::ReadString(a, "file", file, "assets.file"), base::ReadInt(a, "size", size, "assets.size"),
                     base::ReadString(a, "digest", as.Digest, "assets.digest"),
                     base::ReadBool(a, "in_sums", as.InSums, "assets.in_sums"),
                     base::ReadInt(a, "stated_size", stated, "assets.stated_size")}) {
        if (!r) return base::Fail(r.error());
      }
      // A file wins over size, and size wins over content. The file is read once, here, so later
      // changes to it are not served. A missing name becomes the last path part: out/a.bin gives
      // a.bin, and without a slash npos + 1 wraps to 0 and keeps the whole text.
      if (!file.empty()) {
        std::ifstream in(file, std::ios::binary);
        if (!in) return base::Failf("open {}: cannot read", file);
        std::stringstream ss;
        ss << in.rdbuf();
        as.Content = ss.str();
        if (as.Name.empty()) as.Name = file.substr(file.find_last_of('/') + 1);
      } else if (size >= 0) {
        as.Content = Generated(size);
      }
      if (stated >= 0) as.StatedSize = stated;
      s.Assets.push_back(std::move(as));
    }
  }
  return s;
}

base::Result<std::unique_ptr<Server>> Listen(uint16_t port, Scenario s, std::function<void(const std::string&)> say) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Failf("socket: {}", std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    // Saved first, because close may change errno before the message is built.
    int err = errno;
    ::close(fd);
    return base::Failf("listen 127.0.0.1:{}: {}", port, std::strerror(err));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Impl takes over the descriptor and closes it in its destructor. The port comes from
  // getsockname, so asking for port 0 reports the one the kernel chose.
  return std::make_unique<Impl>(fd, ntohs(addr.sin_port), std::move(s), std::move(say));
}

}  // namespace qm::relsim
