// Loopback servers for the WebSocket client's tests and benchmark: a scripted WebSocket server (plain or
// TLS), an HTTP CONNECT proxy, and throw-away certificates. Everything binds 127.0.0.1 on ephemeral ports.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::testsupport {

using std::chrono::milliseconds;

struct TlsIdentity {
  std::string CertPem;
  std::string KeyPem;
};

// A self-signed certificate (and its key) naming the given subjectAltName entries, e.g. "IP:127.0.0.1",
// "DNS:localhost". Made with OpenSSL at run time; valid for one day.
TlsIdentity MakeCertificate(const std::vector<std::string>& altNames);

// One accepted WebSocket connection, seen from the server.
class WsSession {
 public:
  struct Frame {
    std::string Data;
    bool Binary = false;
  };
  virtual ~WsSession() = default;
  virtual void Send(std::string data, bool binary = false) = 0;
  virtual void Ping(std::string payload) = 0;  // a control ping; the client answers it by itself
  virtual void Close(uint16_t code) = 0;       // a closing handshake
  virtual void Drop() = 0;                     // the TCP connection closed without a word
  // The next frame the client sent, waiting up to limit.
  virtual std::optional<Frame> Next(milliseconds limit) = 0;
  virtual bool WaitClosed(milliseconds limit) = 0;
  // The close code the client sent, once its close frame arrived.
  virtual std::optional<uint16_t> CloseCode() = 0;
  // True once a close this side started was answered by the client's close frame.
  virtual bool CloseAnswered() = 0;
  virtual bool WaitPongs(int n, milliseconds limit) = 0;
  virtual std::string Target() = 0;  // the request target of the opening handshake
};

class WsServer {
 public:
  struct Options {
    std::optional<TlsIdentity> Tls;
    bool Handshake = true;  // false: accept TCP connections and never answer
    uint16_t Port = 0;      // 0: ephemeral
  };
  WsServer();
  explicit WsServer(Options o);
  ~WsServer();
  uint16_t Port() const;
  std::string URL(const std::string& path = "/") const;
  // The n-th upgraded session (1-based), waiting up to limit; null when it did not come.
  std::shared_ptr<WsSession> WaitSession(int n, milliseconds limit);
  int Sessions() const;
  // Waits until n TCP connections were accepted (upgraded or not).
  bool WaitAccepted(int n, milliseconds limit);
  // Stops listening and drops every connection.
  void Stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// An HTTP CONNECT proxy that tunnels to loopback targets, or refuses every request with 403.
class ConnectProxy {
 public:
  explicit ConnectProxy(bool refuse = false);
  ~ConnectProxy();
  uint16_t Port() const;
  // The request heads received so far, each up to its blank line.
  std::vector<std::string> Requests() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Sets an environment variable for the life of the object (tests set them before starting any client).
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace qm::testsupport
