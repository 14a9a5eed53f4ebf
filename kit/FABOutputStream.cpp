#include "kit/FABOutputStream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

std::string FABOutputStreamFailure(const char* what, const std::string& path, int error) {
  return std::string(what) + " " + path + ": " + std::strerror(error);
}

bool FABFileOutputStream::open() {
  if (fd_ >= 0) return true;
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) failure_ = FABOutputStreamFailure("cannot open", path_, errno);
  return fd_ >= 0;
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
