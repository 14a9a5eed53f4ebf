#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "os/ui/UIImage.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/TempDir.h"

namespace os::ui {
namespace {

// A 32 x 16 image: left half opaque red, right half opaque blue, except a
// 4 x 4 block at the bottom right that is half-transparent green
// (premultiplied: green 0x80 at alpha 0x80).
UIImagePtr twoColourImage() {
  auto bitmap = std::make_shared<Bitmap>();
  bitmap->width = 32;
  bitmap->height = 16;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 32; ++x) {
      uint32_t p = x < 16 ? 0xFFFF0000u : 0xFF0000FFu;
      if (x >= 28 && y >= 12) p = 0x80008000u;
      bitmap->pixels.push_back(p);
    }
  return std::make_shared<UIImage>(bitmap, 2.0);
}

// Python's imaging library reads what the encoder wrote: a baseline RGB
// JPEG of the pixel size, colours where they were drawn (translucent ones as
// on black), and the quantisation the quality asks for (the standard
// luminance table's first entry is 16 at quality 50 and 1 at quality 100).
TEST(UIImageJPEGTest, EncodesPixelsAtTheRequestedQuality) {
  morvi_test::ScopedTempDir dir("morvi-jpeg");
  struct Case {
    double quality;
    int firstLuminanceEntry;
  };
  const Case cases[] = {{0.5, 16}, {1.0, 1}, {7.0, 1}};
  for (const auto& c : cases) {
    os::Data jpeg = UIImageJPEGRepresentation(twoColourImage(), c.quality);
    ASSERT_GT(jpeg.size(), 4u) << c.quality;
    std::string file = (dir.path() / "image.jpg").string();
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg.data()), std::streamsize(jpeg.size()));
    auto r = morvi_test::runPython(R"PY(
import sys
from PIL import Image
im = Image.open(sys.argv[1])
print(im.format, im.mode, im.size[0], im.size[1], im.quantization[0][0])
px = im.load()
for x, y in ((4, 8), (20, 4), (30, 14)):
    print(*px[x, y])
)PY",
                                   {file});
    ASSERT_EQ(r.exitCode(), 0) << r.output;
    std::istringstream out(r.output);
    std::string format, mode;
    int width = 0, height = 0, entry = 0;
    out >> format >> mode >> width >> height >> entry;
    EXPECT_EQ(format, "JPEG");
    EXPECT_EQ(mode, "RGB");
    EXPECT_EQ(width, 32);
    EXPECT_EQ(height, 16);
    EXPECT_EQ(entry, c.firstLuminanceEntry) << c.quality;
    const int expected[3][3] = {{255, 0, 0}, {0, 0, 255}, {0, 128, 0}};
    for (const auto& colour : expected) {
      int rgb[3];
      out >> rgb[0] >> rgb[1] >> rgb[2];
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(rgb[i], colour[i], 40) << c.quality << " " << i;
    }
  }
  EXPECT_LT(UIImageJPEGRepresentation(twoColourImage(), 0.0).size(),
            UIImageJPEGRepresentation(twoColourImage(), 1.0).size());
}

TEST(UIImageJPEGTest, NothingToEncodeAnswersEmptyData) {
  EXPECT_TRUE(UIImageJPEGRepresentation(nullptr, 0.5).empty());
  EXPECT_TRUE(UIImageJPEGRepresentation(std::make_shared<UIImage>(), 0.5).empty());
  EXPECT_TRUE(UIImageJPEGRepresentation(twoColourImage(), std::numeric_limits<double>::quiet_NaN())
                  .empty());
}

}  // namespace
}  // namespace os::ui
