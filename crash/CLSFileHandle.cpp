/*
 * Pushes bytes to a descriptor until all are taken, and supplies the number formatting and UTF-8
 * checks that record writers need. State lives in the caller's arguments and stack buffers, with
 * no heap or lock.
 */
#include "crash/CLSFileHandle.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Bounds the loop when a descriptor keeps taking only a few bytes. EINTR retries inside
// CLSFileWriteToFd do not count towards it.
constexpr int kMaximumWriteCalls = 50;

}  // namespace

ssize_t CLSFileWriteToFd(void* context, const char* bytes, size_t length) {
  ssize_t n;
  do {
    n = write(*static_cast<int*>(context), bytes, length);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool CLSFileLoopWithWriteBlock(const char* bytes, size_t length, CLSFileWriteBlock write,
                               void* context) {
  for (int calls = 0; calls < kMaximumWriteCalls; ++calls) {
    ssize_t n = write(context, bytes, length);
    // A count above length would wrap the unsigned subtraction below. A zero-length request fails
    // here too when write answers 0, so callers skip empty output beforehand.
    if (n < 1 || static_cast<size_t>(n) > length) return false;
    if (static_cast<size_t>(n) == length) return true;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return false;
}

const char* CLSFileFormatUInt64(char buffer[21], uint64_t value, bool hex) {
  // Digits from the end backwards, then the terminator stored right after
  // them: the text never depends on an earlier fill of the buffer, which an
  // optimiser may drop as dead when it misjudges what a later string
  // function reads.
  static const char kDigits[] = "0123456789abcdef";
  const uint64_t base = hex ? 16 : 10;
  int at = 19;
  buffer[20] = 0;
  // Runs at least once, so 0 gives "0". The largest value has 20 digits and fills indexes 0 to 19;
  // 255 in hex starts at index 18.
  do {
    buffer[at--] = kDigits[value % base];
    value /= base;
  } while (value != 0);
  return buffer + at + 1;
}

bool CLSFileWriteUInt64ToFd(int fd, uint64_t value, bool hex) {
  char buffer[21];
  const char* text = CLSFileFormatUInt64(buffer, value, hex);
  return CLSFileLoopWithWriteBlock(text, strlen(text), CLSFileWriteToFd, &fd);
}

bool CLSFileWriteInt64ToFd(int fd, int64_t value) {
  if (value < 0) {
    if (!CLSFileLoopWithWriteBlock("-", 1, CLSFileWriteToFd, &fd)) return false;
    return CLSFileWriteUInt64ToFd(fd, 0 - static_cast<uint64_t>(value), false);
  }
  return CLSFileWriteUInt64ToFd(fd, static_cast<uint64_t>(value), false);
}

size_t CLSFileValidUTF8Length(const uint8_t* s, size_t n) {
  if (n == 0) return 0;
  uint8_t c = s[0];
  if (c < 0x80) return 1;
  size_t length;
  // Bounds for the second byte, narrowed below to refuse overlong forms, surrogates and values
  // past U+10FFFF: E2 82 AC gives 3, ED A0 80 gives 0.
  uint8_t low = 0x80, high = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    length = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    length = 3;
    if (c == 0xe0) low = 0xa0;
    if (c == 0xed) high = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    length = 4;
    if (c == 0xf0) low = 0x90;
    if (c == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (n < length) return 0;
  if (s[1] < low || s[1] > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (s[i] < 0x80 || s[i] > 0xbf) return 0;
  }
  return length;
}
