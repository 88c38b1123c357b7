// One agent per settings folder on Windows: the lock file is held open without sharing, so the kernel
// releases it when the process ends however it ends. Asking the running agent to show its window belongs
// to the Windows desktop, which is not part of this build.
#include "base/win.h"
#include "ui/instance.h"

namespace qm::ui {

namespace {

class LockedInstance final : public Instance {
 public:
  explicit LockedInstance(base::win::Handle lock) : lock_(std::move(lock)) {}
  base::Result<void> Serve(std::function<void()>) override {
    return base::Fail("answering a second launch is not available on Windows in this build");
  }

 private:
  base::win::Handle lock_;
};

std::string Join(const std::string& dir, std::string_view name) {
  return dir.empty() || dir.back() == '\\' || dir.back() == '/' ? dir + std::string(name) : dir + "\\" + std::string(name);
}

}  // namespace

base::Result<std::unique_ptr<Instance>> Claim(const std::string& dir) {
  std::string path = Join(dir, kLockFile);
  base::win::Handle h(::CreateFileW(base::win::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.Valid()) {
    DWORD err = ::GetLastError();
    // Another agent holds it.
    if (err == ERROR_SHARING_VIOLATION) return std::unique_ptr<Instance>();
    return base::Fail(base::win::PathError("open", path, err));
  }
  return std::unique_ptr<Instance>(std::make_unique<LockedInstance>(std::move(h)));
}

base::Result<void> AskToShow(const base::Context&, const std::string&) {
  return base::Fail("asking the running agent to show its window is not available on Windows in this build");
}

}  // namespace qm::ui
