// Any bytes as "config.json", including the earlier release's flat shape, through the store's Load.
// Properties: Load never fails on file content; the settings it returns are valid; an unusable file is kept
// byte for byte as the backup; after Load the file reads back to the same settings and is left as it is.
#include <fstream>
#include <sstream>

#include "base/osfile.h"
#include "config/config.h"
#include "support/support.h"

using namespace qm;

namespace {

std::string Slurp(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : std::string("<missing>");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& dir = fuzz::PrivateDir::Get();
  dir.Fresh();
  const std::string file = dir.Path() + "/config.json";
  std::string raw(reinterpret_cast<const char*>(data), size);
  fuzz::Check(base::WriteFileAtomic(file, raw, 0600).has_value(), "write the file");

  auto store = config::NewManager(dir.Path(), fuzz::QuietLogger());
  store->SetLegacyDirs({});
  auto loaded = store->Load();
  fuzz::Check(loaded.has_value(), "Load does not fail on file content", loaded ? "" : loaded.error().Text());
  fuzz::Check(loaded->Validate().has_value(), "loaded settings are valid");

  auto names = dir.Names();
  bool backedUp = std::find(names.begin(), names.end(), "config.backup.json") != names.end();
  if (backedUp) {
    fuzz::Check(Slurp(dir.Path() + "/config.backup.json") == raw, "the backup holds the unusable bytes");
    fuzz::Check(*loaded == config::Default(), "an unusable file gives the defaults");
  }

  std::string after = Slurp(file);
  auto again = config::NewManager(dir.Path(), fuzz::QuietLogger());
  again->SetLegacyDirs({});
  auto reloaded = again->Load();
  fuzz::Check(reloaded.has_value() && *reloaded == *loaded, "the file reads back to the same settings", after);
  fuzz::Check(Slurp(file) == after, "a second Load leaves the file as it is", after);
  return 0;
}
