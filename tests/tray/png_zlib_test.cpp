// The PNG writer of builds without libpng, read back by libpng: every picture decodes to its exact pixels
// (libpng also checks the chunk CRCs and the zlib stream on the way).
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>

#include "tray/icon.h"

namespace qm::tray {
namespace {

Picture Decode(const std::vector<uint8_t>& png) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) {
    ADD_FAILURE() << img.message;
    return {};
  }
  EXPECT_EQ(img.format & PNG_FORMAT_FLAG_ALPHA, PNG_FORMAT_FLAG_ALPHA) << "the file has an alpha channel";
  img.format = PNG_FORMAT_RGBA;
  Picture p(static_cast<int>(img.width), static_cast<int>(img.height));
  if (!png_image_finish_read(&img, nullptr, p.Pix.data(), 0, nullptr)) {
    ADD_FAILURE() << img.message;
    return {};
  }
  return p;
}

// Every byte value in every channel, transparent and half-transparent pixels included, on an odd size.
Picture Pattern(int w, int h) {
  Picture p(w, h);
  for (size_t i = 0; i < p.Pix.size(); i++) p.Pix[i] = static_cast<uint8_t>(i * 37 + i / 7);
  return p;
}

TEST(PNGWriter, DecodesToTheSamePixels) {
  struct Case {
    const char* name;
    Picture pic;
  };
  for (const Case& c : std::vector<Case>{{"product 16", renderProduct(16)},
                                          {"product 256", renderProduct(256)},
                                          {"tray icon ok", renderIcon("ok")},
                                          {"pattern 67x5", Pattern(67, 5)},
                                          {"one pixel", Pattern(1, 1)}}) {
    auto png = encodePNG(c.pic);
    ASSERT_TRUE(png) << c.name << ": " << png.error().Text();
    Picture back = Decode(*png);
    EXPECT_EQ(back.W, c.pic.W) << c.name;
    EXPECT_EQ(back.H, c.pic.H) << c.name;
    EXPECT_EQ(back.Pix, c.pic.Pix) << c.name;
  }
}

TEST(PNGWriter, RejectsAPictureWhosePixelsDoNotFitItsSize) {
  Picture p(4, 4);
  p.Pix.resize(10);
  EXPECT_FALSE(encodePNG(p));
  EXPECT_FALSE(encodePNG(Picture(0, 3)));
}

}  // namespace
}  // namespace qm::tray
