// JPEG encoding of UIImage pixels through libjpeg-turbo.
#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <vector>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include "os/ui/UIImage.h"

namespace os::ui {
namespace {

// libjpeg's default error handler ends the process; this one jumps back to
// the encoder so a failure answers empty data.
struct JpegErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

void jpegErrorExit(j_common_ptr info) {
  auto* manager = reinterpret_cast<JpegErrorManager*>(info->err);
  std::longjmp(manager->jump, 1);
}

void jpegSilence(j_common_ptr, int) {}

// Everything the encoder touches after setjmp lives here, outside the
// function whose frame longjmp returns to.
struct JpegEncoding {
  jpeg_compress_struct info{};
  JpegErrorManager error{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  std::vector<unsigned char> row;
  bool created = false;

  ~JpegEncoding() {
    if (created) jpeg_destroy_compress(&info);
    std::free(buffer);
  }

  bool run(const Bitmap& bitmap, int quality) {
    info.err = jpeg_std_error(&error.base);
    error.base.error_exit = jpegErrorExit;
    error.base.emit_message = jpegSilence;
    if (setjmp(error.jump)) return false;
    jpeg_create_compress(&info);
    created = true;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = JDIMENSION(bitmap.width);
    info.image_height = JDIMENSION(bitmap.height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    row.resize(size_t(bitmap.width) * 3);
    while (info.next_scanline < info.image_height) {
      const uint32_t* pixels = bitmap.pixels.data() + size_t(info.next_scanline) * bitmap.width;
      for (int x = 0; x < bitmap.width; ++x) {
        row[size_t(x) * 3] = (pixels[x] >> 16) & 0xff;
        row[size_t(x) * 3 + 1] = (pixels[x] >> 8) & 0xff;
        row[size_t(x) * 3 + 2] = pixels[x] & 0xff;
      }
      JSAMPROW rows[1] = {row.data()};
      jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    return true;
  }
};

}  // namespace

os::Data UIImageJPEGRepresentation(const UIImagePtr& image, double compressionQuality) {
  if (!image || image->isEmpty() || std::isnan(compressionQuality)) return {};
  const Bitmap& bitmap = *image->bitmap();
  if (bitmap.pixels.size() < size_t(bitmap.width) * size_t(bitmap.height)) return {};
  int quality = int(std::lround(std::clamp(compressionQuality, 0.0, 1.0) * 100));
  JpegEncoding encoding;
  if (!encoding.run(bitmap, std::max(quality, 1))) return {};
  return os::Data(encoding.buffer, encoding.buffer + encoding.size);
}

}  // namespace os::ui
