#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tray/facility.h"

namespace qm::tray {

namespace {

constexpr std::string_view kEllipsis = "\u2026";

// Runs one action per Post, one after the other, on a thread of its own, so that a slow action delays only
// further posts to the same worker. The state is shared with the thread: a worker whose own action ends the
// tray (Quit) can be let go instead of joined.
class Worker {
 public:
  explicit Worker(std::function<void()> action) : s_(std::make_shared<State>()) {
    s_->action = std::move(action);
    thread_ = std::thread([s = s_] { Loop(*s); });
  }
  ~Worker() {
    Close();
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void Post() {
    {
      std::lock_guard<std::mutex> g(s_->mu);
      if (s_->closed) return;
      s_->pending++;
    }
    s_->cv.notify_one();
  }
  // Drops posts not yet started; an action that runs finishes.
  void Close() {
    {
      std::lock_guard<std::mutex> g(s_->mu);
      s_->closed = true;
    }
    s_->cv.notify_one();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int pending = 0;
    bool closed = false;
    std::function<void()> action;
  };
  static void Loop(State& s) {
    std::unique_lock<std::mutex> lk(s.mu);
    for (;;) {
      s.cv.wait(lk, [&] { return s.closed || s.pending > 0; });
      if (s.closed) return;
      s.pending--;
      lk.unlock();
      s.action();
      lk.lock();
    }
  }
  std::shared_ptr<State> s_;
  std::thread thread_;
};

// The menu's items in order; the first three are the status lines.
enum Item { kPrinter, kCash, kElzab, kShow, kTest, kReconnect, kLogs, kQuit, kItems };

class Core final : public Tray {
 public:
  Core(Actions actions, const i18n::Translator& t, logging::Logger log, std::unique_ptr<Facility> f)
      : actions_(std::move(actions)), tr_(t), log_(std::move(log)), f_(std::move(f)) {}

  ~Core() override {
    Stop();
    // Joined before the facility goes, as an action running now may still call SetStatus; outside the lock,
    // as that action may call Stop.
    std::array<std::unique_ptr<Worker>, kItems + 1> workers;
    {
      std::lock_guard<std::mutex> g(workersMu_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.reset();
  }

  base::Result<void> Start() override {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (started_) return {};
      started_ = true;
    }
    return startNative();
  }

  void Stop() override {
    bool running;
    {
      std::lock_guard<std::mutex> g(mu_);
      running = running_;
      running_ = false;
    }
    if (!running) return;
    f_->Quit();
    std::lock_guard<std::mutex> g(workersMu_);
    for (auto& w : workers_) {
      if (w) w->Close();
    }
  }

  void SetStatus(const std::string& printer, const std::string& cash, bool elzab) override {
    std::optional<Facility::ItemId> mPrinter, mCash, mElzab;
    {
      std::lock_guard<std::mutex> g(mu_);
      lastPrinter_ = printer;
      lastCash_ = cash;
      lastElzab_ = elzab;
      mPrinter = items_[kPrinter];
      mCash = items_[kCash];
      mElzab = items_[kElzab];
    }
    if (!mPrinter) return;
    f_->SetTitle(*mPrinter, tr_.T("tray.printServer") + ": " + statusLabel(tr_, printer));
    f_->SetTitle(*mCash, tr_.T("tray.cashServer") + ": " + statusLabel(tr_, cash));
    f_->SetTitle(*mElzab, tr_.T("tray.register") + ": " + tr_.T(elzab ? "register.connected" : "register.waiting"));
    applyIcon(iconState(printer, cash));
  }

  void Retranslate() override {
    std::vector<std::pair<Facility::ItemId, std::string_view>> pairs;
    std::string printer, cash;
    bool elzab;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (auto [item, key] : kCommandKeys) {
        if (items_[item]) pairs.emplace_back(*items_[item], key);
      }
      printer = lastPrinter_;
      cash = lastCash_;
      elzab = lastElzab_;
    }
    for (auto [id, key] : pairs) f_->SetTitle(id, tr_.T(key));
    SetStatus(printer, cash, elzab);
  }

 private:
  static constexpr std::pair<Item, std::string_view> kCommandKeys[] = {{kShow, "tray.openWindow"},
                                                                       {kTest, "tray.testRegister"},
                                                                       {kReconnect, "tray.reconnect"},
                                                                       {kLogs, "tray.showLogs"},
                                                                       {kQuit, "tray.quit"}};

  base::Result<void> startNative() {
    {
      std::lock_guard<std::mutex> g(mu_);
      running_ = true;
    }
    Facility::Hooks hooks{
        .Ready = [this] { onReady(); },
        .Clicked = [this](Facility::ItemId id) { onClicked(id); },
        .Activated = [this] { post(kShow); },
    };
    auto r = f_->Run(std::move(hooks));
    if (!r) {
      std::lock_guard<std::mutex> g(mu_);
      running_ = false;
    }
    return r;
  }

  void onReady() {
    applyIcon("warn");
    f_->SetTooltip("Quillmark");
    std::array<Facility::ItemId, kItems> ids{};
    ids[kPrinter] = f_->AddItem(tr_.T("tray.printServer") + ": " + std::string(kEllipsis), false);
    ids[kCash] = f_->AddItem(tr_.T("tray.cashServer") + ": " + std::string(kEllipsis), false);
    ids[kElzab] = f_->AddItem(tr_.T("tray.register") + ": " + std::string(kEllipsis), false);
    f_->AddSeparator();
    for (auto [item, key] : kCommandKeys) {
      if (item == kQuit) f_->AddSeparator();
      ids[item] = f_->AddItem(tr_.T(key), true);
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      for (int i = 0; i < kItems; i++) items_[i] = ids[i];
    }
    const std::function<void()>* actions[kItems] = {nullptr,          nullptr,           nullptr,
                                                    &actions_.Show,   &actions_.TestCash, &actions_.Reconnect,
                                                    &actions_.OpenLogs, &actions_.Quit};
    {
      std::lock_guard<std::mutex> g(workersMu_);
      for (int i = kShow; i < kItems; i++) {
        if (*actions[i]) workers_[i] = std::make_unique<Worker>(*actions[i]);
      }
      if (actions_.Ready) workers_[kItems] = std::make_unique<Worker>(actions_.Ready);
    }
    log_.Info("tray ready");
    post(kItems);
  }

  void onClicked(Facility::ItemId id) {
    std::optional<int> which;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (int i = kShow; i < kItems; i++) {
        if (items_[i] == id) which = i;
      }
    }
    if (which) post(*which);
  }

  // Hands one run to the worker of an item (kItems: the Ready action); items without an action do nothing.
  void post(int which) {
    std::lock_guard<std::mutex> g(workersMu_);
    if (workers_[which]) workers_[which]->Post();
  }

  void applyIcon(std::string_view state) { f_->SetIcon(renderIcon(state)); }

  const Actions actions_;
  const i18n::Translator& tr_;
  const logging::Logger log_;
  const std::unique_ptr<Facility> f_;

  std::mutex mu_;
  bool started_ = false;
  bool running_ = false;  // the facility runs: Stop has something to end
  std::array<std::optional<Facility::ItemId>, kItems> items_;
  std::string lastPrinter_, lastCash_;
  bool lastElzab_ = false;

  // The click workers of the command items, and the Ready worker at kItems. Own lock: a worker is joined
  // outside mu_, which its action may need.
  std::mutex workersMu_;
  std::array<std::unique_ptr<Worker>, kItems + 1> workers_;
};

}  // namespace

std::string statusLabel(const i18n::Translator& t, std::string_view code) {
  if (code == "connected") return t.T("status.connected");
  if (code == "connecting") return t.T("status.connecting");
  if (code == "reconnecting") return t.T("status.reconnecting");
  if (code == "error") return t.T("status.error");
  return t.T("status.disconnected");
}

std::unique_ptr<Tray> NewWithFacility(Actions actions, const i18n::Translator& t, logging::Logger log,
                                      std::unique_ptr<Facility> f) {
  return std::make_unique<Core>(std::move(actions), t, log.With("component", "tray"), std::move(f));
}

std::unique_ptr<Tray> New(Actions actions, const i18n::Translator& t, logging::Logger log) {
  auto f = NewFacility(log.With("component", "tray"));
  return NewWithFacility(std::move(actions), t, std::move(log), std::move(f));
}

}  // namespace qm::tray
