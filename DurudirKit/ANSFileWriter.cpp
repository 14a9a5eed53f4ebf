#include "DurudirKit/ANSFileWriter.h"

#include <unistd.h>
#include <zlib.h>

#include "DurudirKit/ANSFileUtils.h"
#include "os/foundation/SystemCalls.h"

// An interrupted write is made again: it wrote nothing, and is no failure.
ssize_t ANSFileWriter::write(std::string_view, int fd, const void* bytes, size_t count) {
  return os::sys::write(fd, bytes, count);
}

int ANSFileWriter::gzWrite(void* file, const void* bytes, unsigned count) {
  return gzwrite(static_cast<gzFile>(file), bytes, count);
}

int ANSFileWriter::unlink(std::string_view, const char* path) {
  return ANSFileUtils::unlinkOwnFile(path);
}

const std::shared_ptr<ANSFileWriter>& ANSFileWriter::standard() {
  // Never destroyed: operations may still write while the process exits.
  static const auto* writer = new std::shared_ptr<ANSFileWriter>(std::make_shared<ANSFileWriter>());
  return *writer;
}
