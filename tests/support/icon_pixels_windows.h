// An icon's picture read back through GDI, for the Windows tests of the tray and of the program's icons.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "tray/icon.h"

namespace qm::testsupport {

inline tray::Picture IconPicture(HICON icon) {
  ICONINFO ii{};
  if (!::GetIconInfo(icon, &ii)) return {};
  BITMAP bm{};
  ::GetObjectW(ii.hbmColor, sizeof bm, &bm);
  tray::Picture p(bm.bmWidth, bm.bmHeight);
  BITMAPINFO bi{};
  bi.bmiHeader = {.biSize = sizeof(BITMAPINFOHEADER), .biWidth = bm.bmWidth, .biHeight = -bm.bmHeight,
                  .biPlanes = 1, .biBitCount = 32, .biCompression = BI_RGB};
  std::vector<uint8_t> bgra(p.Pix.size());
  HDC dc = ::GetDC(nullptr);
  int rows = ::GetDIBits(dc, ii.hbmColor, 0, bm.bmHeight, bgra.data(), &bi, DIB_RGB_COLORS);
  ::ReleaseDC(nullptr, dc);
  ::DeleteObject(ii.hbmColor);
  ::DeleteObject(ii.hbmMask);
  if (rows != bm.bmHeight) return {};
  for (size_t i = 0; i + 3 < bgra.size(); i += 4) {
    p.Pix[i] = bgra[i + 2];
    p.Pix[i + 1] = bgra[i + 1];
    p.Pix[i + 2] = bgra[i];
    p.Pix[i + 3] = bgra[i + 3];
  }
  return p;
}

}  // namespace qm::testsupport
