#include "crash/CLSSDKLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "crash/CLSContextData.h"
#include "crash/CLSFileHandle.h"
#include "crash/CLSRecordFolder.h"
#include "os/foundation/OwnFile.h"

namespace {

void writeBytes(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
}

// A string as text on one line: well-formed UTF-8 as it is, every stray
// byte (a path under a folder whose name is not UTF-8) and every control
// character (a newline in a name) as \xNN, so the log stays valid text and
// each of its lines one line. Through a stack buffer; nothing allocated.
void writeText(int fd, const char* s) {
  static const char kDigits[] = "0123456789abcdef";
  char out[128];
  size_t used = 0;
  auto put = [&](const char* bytes, size_t length) {
    if (used + length > sizeof out) {
      writeBytes(fd, out, used);
      used = 0;
    }
    memcpy(out + used, bytes, length);
    used += length;
  };
  const auto* bytes = reinterpret_cast<const uint8_t*>(s);
  const size_t n = strlen(s);
  for (size_t i = 0; i < n;) {
    const size_t length = CLSFileValidUTF8Length(bytes + i, n - i);
    if (length == 0 || bytes[i] < 0x20 || bytes[i] == 0x7f) {
      const char escaped[4] = {'\\', 'x', kDigits[bytes[i] >> 4], kDigits[bytes[i] & 0xf]};
      put(escaped, 4);
      ++i;
    } else {
      put(s + i, length);
      i += length;
    }
  }
  writeBytes(fd, out, used);
}

}  // namespace

void CLSSDKLog(uint32_t level, const char* format, ...) {
  CLSReadOnlyContext* readonly = _clsContext.readonly;
  CLSWritableContext* writable = _clsContext.writable;
  if (!readonly || !writable || !readonly->sdkLogPath || !format) return;
  if (writable->sdkLogMinimumLevel > level) return;
  if (writable->sdkLogFd == -1) {
    // Only the launch's own file: a link in its place is not followed, a
    // FIFO not waited on, a file another name shares as a hard link not
    // written (its bytes are someone else's too). Direct calls only: this
    // runs in the signal handler, where the log is the launch's (reached
    // through the launch's folder the context hands it).
    const CLSRecordFolder folder(readonly->launchFolder, readonly->sdkLogPath);
    if (!folder) return;
    const int fd =
        os::openOwnAtSignalSafe(folder.fd(), folder.name(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return;
    writable->sdkLogFd = fd;
  }
  const int fd = writable->sdkLogFd;
  va_list args;
  va_start(args, format);
  for (const char* c = format; *c; ++c) {
    if (*c != '%') {
      writeBytes(fd, c, 1);
      continue;
    }
    char conversion = c[1];
    switch (conversion) {
      case 'd':
        CLSFileWriteInt64ToFd(fd, va_arg(args, int32_t));
        break;
      case 'u':
        CLSFileWriteUInt64ToFd(fd, va_arg(args, uint32_t), false);
        break;
      case 'x':
        CLSFileWriteUInt64ToFd(fd, va_arg(args, uint32_t), true);
        break;
      case 'p':
        writeBytes(fd, "0x", 2);
        CLSFileWriteUInt64ToFd(fd, reinterpret_cast<uintptr_t>(va_arg(args, void*)), true);
        break;
      case 's': {
        const char* s = va_arg(args, const char*);
        writeText(fd, s ? s : "(null)");
        break;
      }
      case 0:
        // A lone '%' at the end.
        writeBytes(fd, c, 1);
        va_end(args);
        return;
      default:
        // Written as it stands; no argument is consumed.
        writeBytes(fd, c, 2);
        break;
    }
    ++c;
  }
  va_end(args);
}
