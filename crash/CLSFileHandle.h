// CLSFileHandle: a record file's state (CLSFile, written by CLSFile.h) and the
// raw output beneath every writer of the crash engine: bytes handed to a
// write block until all are taken, and numbers as decimal or hex digits.
// Nothing here allocates, locks or logs, so the SDK log, the contexts and
// the record writer all stand on it, inside a signal handler too.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

inline constexpr size_t kCLSFileBufferSize = 1000;

using CLSFileWriteBlock = ssize_t (*)(void* context, const char* bytes, size_t length);

struct CLSFile {
  int32_t fd;
  int32_t depth;
  bool needsComma;
  bool buffered;
  char* buffer;
  uint64_t bufferCount;
  uint64_t offset;
  CLSFileWriteBlock write;
  // The system's reason (errno) for the first write or flush this record
  // could not make since it was opened (kept by a close, for the caller to
  // tell); 0 while every write went through.
  int32_t error;
};

// The write block of a plain descriptor: write(2) to *(int*)context, tried
// again after EINTR.
ssize_t CLSFileWriteToFd(void* context, const char* bytes, size_t length);
// Calls `write` with the remaining bytes until all are written: at most 50
// calls; a result below 1 or above the remaining count fails.
bool CLSFileLoopWithWriteBlock(const char* bytes, size_t length, CLSFileWriteBlock write,
                               void* context);
// Formats into a 21-byte buffer; answers where the text starts.
const char* CLSFileFormatUInt64(char buffer[21], uint64_t value, bool hex);
bool CLSFileWriteUInt64ToFd(int fd, uint64_t value, bool hex);
bool CLSFileWriteInt64ToFd(int fd, int64_t value);
// The length of the well-formed UTF-8 sequence at `s` (of `n` bytes): 1 to
// 4, or 0 when the byte at `s` starts none (a stray byte).
size_t CLSFileValidUTF8Length(const uint8_t* s, size_t n);
