// qm-icons <outdir>: writes the product's icon at the sizes the Debian package and the Windows icon group
// carry, as <outdir>/icon-<N>.png, and the Windows icon group's file <outdir>/quillmark.ico (largest first).
#include <cstdio>
#include <string>
#include <vector>

#include "base/osfile.h"
#include "tray/icon.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qm-icons <outdir>\n");
    return 2;
  }
  const std::string dir = argv[1];
  if (auto r = qm::base::MkdirAll(dir, 0755); !r) {
    std::fprintf(stderr, "qm-icons: %s\n", r.error().Text().c_str());
    return 1;
  }
  auto write = [](const std::string& path, const std::vector<uint8_t>& bytes) {
    auto w = qm::base::WriteFileAtomic(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 0644);
    if (!w) std::fprintf(stderr, "qm-icons: %s\n", w.error().Text().c_str());
    return w.has_value();
  };
  std::vector<qm::tray::Picture> group;
  for (int size : {256, 128, 64, 48, 32, 24, 16}) {
    group.push_back(qm::tray::renderProduct(size));
    auto png = qm::tray::encodePNG(group.back());
    if (!png) {
      std::fprintf(stderr, "qm-icons: %s\n", png.error().Text().c_str());
      return 1;
    }
    if (!write(dir + "/icon-" + std::to_string(size) + ".png", *png)) return 1;
  }
  auto ico = qm::tray::encodeICOImages(group);
  if (!ico) {
    std::fprintf(stderr, "qm-icons: %s\n", ico.error().Text().c_str());
    return 1;
  }
  return write(dir + "/quillmark.ico", *ico) ? 0 : 1;
}
