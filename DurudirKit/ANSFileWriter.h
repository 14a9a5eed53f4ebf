// ANSFileWriter: the write path the bytes of every stage of the event
// pipeline go through: the lines of a log ("log"), the compressed file
// ("gz") and the package ("multipartmime"); and the removal of a stage's
// input once its output has taken its place.
//
// What a caller may rely on:
//  - The standard writer is write(2), zlib's gzwrite() and
//    ANSFileUtils::unlinkOwnFile() (a file of the app's own only), nothing
//    more.
//  - Each stage's operation takes a writer when it is made (the standard one
//    when given none); the controller hands its own writer to every
//    operation it makes. A writer standing for a full disk (-1 and ENOSPC,
//    or 0 from gzWrite) thus reaches every stage of one controller and no
//    other.
//  - The writer is used from the operation's thread; the standard one holds
//    no state.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string_view>

class ANSFileWriter {
 public:
  virtual ~ANSFileWriter() = default;
  // write(2) of bytes of `stage` ("log", "multipartmime") to `fd`.
  virtual ssize_t write(std::string_view stage, int fd, const void* bytes, size_t count);
  // gzwrite() to `file` (a zlib gzFile) of the compressed file's bytes.
  virtual int gzWrite(void* file, const void* bytes, unsigned count);
  // Removal of `path`, a file of `stage` ("log", "gz") whose next stage
  // has taken its place, as ANSFileUtils::unlinkOwnFile().
  virtual int unlink(std::string_view stage, const char* path);

  static const std::shared_ptr<ANSFileWriter>& standard();
};
