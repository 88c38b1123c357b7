// The update flow on the agent's side: the watcher, its announcement, and the page's two operations.
#include <filesystem>

#include <fmt/format.h>

#include "base/paths.h"
#include "apperr/apperr.h"
#include "ui/ui.h"
#include "updater/updater.h"

namespace qm::ui {

namespace {

using base::Json;

// Between "update:installing" and the quit: the page shows "Launching the installer…" meanwhile.
constexpr auto kQuitDelay = std::chrono::milliseconds(1500);

Json Payload(apperr::Code code, const std::string& message) {
  return apperr::ToPayload(apperr::Error(code, message).ToError()).ToJson();
}

Json Payload(apperr::Code code, const base::Error& cause) {
  return apperr::ToPayload(apperr::Error(code, cause.Text(), cause).ToError()).ToJson();
}

}  // namespace

void UI::startUpdateWatcher() {
  std::lock_guard<std::mutex> g(updateMu_);
  if (watcher_.joinable()) return;
  watcher_ = std::thread([this] {
    const base::Context& ctx = life_.ctx;
    if (ctx.Sleep(updateSchedule_.First)) return;
    // A fixed period counted from the first check; ticks missed during a long check are dropped.
    auto next = base::Clock::now() + updateSchedule_.Every;
    checkAndAnnounce(ctx);
    for (;;) {
      if (ctx.Sleep(next - base::Clock::now())) return;
      checkAndAnnounce(ctx);
      auto now = base::Clock::now();
      while (next <= now) next += updateSchedule_.Every;
    }
  });
}

void UI::stopUpdateTasks() {
  std::thread watcher, quitter;
  {
    std::lock_guard<std::mutex> g(updateMu_);
    watcher.swap(watcher_);
    quitter.swap(quitter_);
  }
  // Both end as soon as life_ is canceled, which the caller has done.
  if (watcher.joinable() && watcher.get_id() != std::this_thread::get_id()) watcher.join();
  if (quitter.joinable()) {
    if (quitter.get_id() == std::this_thread::get_id()) {
      quitter.detach();  // the quit itself led here: it ends on its own right after
    } else {
      quitter.join();
    }
  }
}

void UI::checkAndAnnounce(const base::Context& ctx) {
  auto found = app_.Updater->Check(ctx);
  if (!found) {
    log_.Error("update check failed", {{"error", found.error()}});
    return;
  }
  if (!*found) return;
  const updater::Release& rel = **found;
  emit("update:available", updater::ToJson(rel));
  if (desktop_.Notify) {
    std::string message = app_.T->T("update.notifyMessage");
    if (size_t at = message.find("%s"); at != std::string::npos) message.replace(at, 2, rel.Version);
    if (auto shown = desktop_.Notify(app_.T->T("update.notifyTitle"), message); !shown) {
      log_.Error("failed to show notification", {{"error", shown.error()}});
    }
  }
  showWindow();
}

Json UI::CheckForUpdates() {
  auto found = app_.Updater->Check(life_.ctx);
  Json out = Json::object();
  if (!found) {
    out["error"] = Payload(apperr::UpdateCheckFailed, found.error());
  } else if (*found) {
    out["release"] = updater::ToJson(**found);
  }
  return out;
}

Json UI::DownloadAndInstallUpdate() {
  auto rel = app_.Updater->Latest();
  if (!rel) return Payload(apperr::UpdateNoPending, "no pending update — run a check first");
  // One update at a time; after a successful one the flag stays set, as the agent is about to quit.
  if (updating_.exchange(true)) return Payload(apperr::UpdateDownloadFailed, "an update is already in progress");

  auto path = app_.Updater->Download(life_.ctx, *rel, [this](int percent) {
    emit("update:progress", Json{{"percent", percent}});
  });
  if (!path) {
    updating_ = false;
    return Payload(apperr::UpdateDownloadFailed, path.error());
  }
  if (auto started = app_.Updater->Install(*path); !started) {
    std::error_code ec;
    std::filesystem::remove_all(base::FsPath(*path).parent_path(), ec);
    updating_ = false;
    return Payload(apperr::UpdateInstallFailed, started.error());
  }
  emit("update:installing", nullptr);
  std::lock_guard<std::mutex> g(updateMu_);
  if (!quitter_.joinable()) {
    quitter_ = std::thread([this] {
      if (life_.ctx.Sleep(kQuitDelay)) return;
      if (started() && desktop_.Quit) desktop_.Quit();
    });
  }
  return nullptr;
}

}  // namespace qm::ui
