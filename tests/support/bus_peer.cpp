/*
 * Gives a test a separate D-Bus connection, served by a GLib loop on a thread of its own. The
 * constructor starts the thread and then, like the destructor and the name methods, hands its bus
 * work to that thread through Run, which blocks until the work is done. HasOwner and CallSync
 * instead block the calling thread on a synchronous call and do not need the loop.
 */
#include "support/bus_peer.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace qm::testsupport {

BusPeer::BusPeer() {
  ctx_ = g_main_context_new();
  loop_ = g_main_loop_new(ctx_, FALSE);
  thread_ = std::thread([this] {
    // GDBus delivers callbacks to the context that is the thread's default at registration, so
    // this makes work registered through Run come back to this thread.
    g_main_context_push_thread_default(ctx_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(ctx_);
  });
  Run([this] {
    GError* err = nullptr;
    gchar* addr = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (addr) {
      // A new connection, because g_bus_get_sync would return the one shared by the whole process,
      // and the peer would then be the same party as the code under test.
      conn_ = g_dbus_connection_new_for_address_sync(
          addr,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
      g_free(addr);
    }
    if (!conn_) {
      std::fprintf(stderr, "bus peer: no session bus: %s\n", err ? err->message : "?");
      std::abort();
    }
    g_dbus_connection_set_exit_on_close(conn_, FALSE);
  });
}

BusPeer::~BusPeer() {
  Run([this] {
    if (ownId_) g_bus_unown_name(ownId_);
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  });
  // Only after Run has returned: with the loop stopped, a queued job would never run and Run would
  // wait forever.
  g_main_loop_quit(loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(ctx_);
}

void BusPeer::Run(const std::function<void()>& fn) {
  // Can live on the caller's stack because Run does not return before `done` is set. Called on the
  // peer's own thread, GLib runs the job at once, so a nested Run does not block.
  struct Job {
    const std::function<void()>* fn;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  } job{&fn};
  g_main_context_invoke(
      ctx_,
      [](gpointer p) -> gboolean {
        auto* j = static_cast<Job*>(p);
        (*j->fn)();
        // Notifying under the lock keeps the waiter from returning and destroying the job while cv
        // is still in use.
        std::lock_guard<std::mutex> g(j->mu);
        j->done = true;
        j->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      &job);
  std::unique_lock<std::mutex> lk(job.mu);
  job.cv.wait(lk, [&] { return job.done; });
}

bool BusPeer::OwnName(const std::string& name, std::chrono::milliseconds within) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int result = 0;  // 1 acquired, -1 lost
  };
  auto* st = new State;  // lives as long as the ownership's callbacks may run
  Run([&] {
    // Without queueing, a name that is already taken is reported through the second callback
    // instead of leaving the request waiting for its owner.
    ownId_ = g_bus_own_name_on_connection(
        conn_, name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer p) {
          auto* s = static_cast<State*>(p);
          std::lock_guard<std::mutex> g(s->mu);
          s->result = 1;
          s->cv.notify_all();
        },
        [](GDBusConnection*, const gchar*, gpointer p) {
          auto* s = static_cast<State*>(p);
          std::lock_guard<std::mutex> g(s->mu);
          s->result = -1;
          s->cv.notify_all();
        },
        st, [](gpointer p) { delete static_cast<State*>(p); });
  });
  // The wait is on the calling thread. Inside a Run job it would block the loop that has to
  // deliver the callbacks, and end in a time-out.
  std::unique_lock<std::mutex> lk(st->mu);
  // False on loss or time-out, but ownId_ stays set, so ReleaseName or the destructor still
  // withdraws the request.
  return st->cv.wait_for(lk, within, [&] { return st->result != 0; }) && st->result == 1;
}

void BusPeer::ReleaseName() {
  Run([this] {
    if (ownId_) g_bus_unown_name(ownId_);
    // Keeps the destructor from giving up the same name again.
    ownId_ = 0;
    g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
  });
}

bool BusPeer::HasOwner(const std::string& name) const {
  GVariant* v = CallSync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", g_variant_new("(s)", name.c_str()));
  // A failed call counts as no owner.
  if (!v) return false;
  gboolean has = FALSE;
  g_variant_get(v, "(b)", &has);
  g_variant_unref(v);
  return has;
}

GVariant* CallSync(GDBusConnection* c, const std::string& dest, const std::string& path, const std::string& iface,
                   const std::string& method, GVariant* args, std::string* err) {
  GError* e = nullptr;
  // The call takes over a floating `args`, so callers pass g_variant_new directly and do not free
  // it; they do unref the result. It gives up after 10000 ms.
  GVariant* v = g_dbus_connection_call_sync(c, dest.c_str(), path.c_str(), iface.c_str(), method.c_str(), args,
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &e);
  if (!v) {
    if (err) *err = e->message;
    g_error_free(e);
  }
  return v;
}

}  // namespace qm::testsupport
