// The tray on Windows (Shell_NotifyIconW with the ICO encoder) belongs to the Windows desktop, which is not
// part of this build: the picture code needs libpng, which has no mingw build here. The agent runs without
// a tray, as it does on Linux when no tray host answers.
#include "tray/tray.h"

namespace qm::tray {

namespace {

class NoTray final : public Tray {
 public:
  base::Result<void> Start() override { return base::Fail("the tray is not available on Windows in this build"); }
  void Stop() override {}
  void SetStatus(const std::string&, const std::string&, bool) override {}
  void Retranslate() override {}
};

}  // namespace

std::unique_ptr<Tray> New(Actions, const i18n::Translator&, logging::Logger) { return std::make_unique<NoTray>(); }

}  // namespace qm::tray
