// qm-icons <outdir>: writes the product's icon at the sizes the Debian package and the Windows icon group
// carry, as <outdir>/icon-<N>.png.
#include <cstdio>
#include <string>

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
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    auto png = qm::tray::encodePNG(qm::tray::renderProduct(size));
    if (!png) {
      std::fprintf(stderr, "qm-icons: %s\n", png.error().Text().c_str());
      return 1;
    }
    std::string path = dir + "/icon-" + std::to_string(size) + ".png";
    auto w = qm::base::WriteFileAtomic(path, std::string_view(reinterpret_cast<const char*>(png->data()), png->size()), 0644);
    if (!w) {
      std::fprintf(stderr, "qm-icons: %s\n", w.error().Text().c_str());
      return 1;
    }
  }
  return 0;
}
