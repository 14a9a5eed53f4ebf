#include "kit/FABOutputStream.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/foundation/OwnFile.h"

std::string FABOutputStreamFailure(const char* what, const std::string& path, int error) {
  return std::string(what) + " " + path + ": " + std::strerror(error);
}

bool FABFileOutputStream::open() {
  if (fd_ >= 0) return true;
  // Only a file of the writer's own: a link there is not followed, a FIFO
  // not waited on, and a file another name shares is not emptied.
  auto file = os::OwnFile::open(path_, os::OwnFile::Access::Truncate, 0644);
  if (!file.isHere()) {
    const std::string kind = file.kind();
    failure_ = kind.empty()
                   ? FABOutputStreamFailure("cannot open", path_, file.code())
                   : "cannot open " + path_ + ": it is " + kind + ", not a file of its own";
    return false;
  }
  fd_ = file->release();
  return true;
}

void FABFileOutputStream::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int64_t FABFileOutputStream::write(const uint8_t* bytes, size_t length) {
  if (fd_ < 0) {
    failure_ = FABOutputStreamFailure("cannot write to", path_, EBADF);
    return -1;
  }
  ssize_t n;
  do {
    n = ::write(fd_, bytes, length);
  } while (n < 0 && errno == EINTR);
  if (n < 0) failure_ = FABOutputStreamFailure("cannot write to", path_, errno);
  return n;
}
