// A second party on the session bus for desktop tests: its own connection, served on its own thread and
// GLib main context, so that a test can play a StatusNotifierWatcher or a notification server next to the
// code under test in the same process.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace qm::testsupport {

class BusPeer {
 public:
  BusPeer();  // aborts when there is no session bus: desktop tests run under dbus-run-session
  ~BusPeer();
  BusPeer(const BusPeer&) = delete;
  BusPeer& operator=(const BusPeer&) = delete;

  GDBusConnection* Conn() const { return conn_; }
  // Runs fn on the peer's thread and returns when it has run. Objects exported and signals subscribed
  // inside fn are served on that thread.
  void Run(const std::function<void()>& fn);
  // Takes a well-known name; true once the bus confirmed it (within `within`).
  bool OwnName(const std::string& name, std::chrono::milliseconds within);
  void ReleaseName();
  // Whether the bus knows an owner for the name right now.
  bool HasOwner(const std::string& name) const;

 private:
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  guint ownId_ = 0;
  std::thread thread_;
};

// A GVariant result of a synchronous call, or nullptr; the error text goes to *err when given.
GVariant* CallSync(GDBusConnection* c, const std::string& dest, const std::string& path, const std::string& iface,
                   const std::string& method, GVariant* args, std::string* err = nullptr);

}  // namespace qm::testsupport
