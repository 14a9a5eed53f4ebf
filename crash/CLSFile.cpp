/*
 * Builds JSON text token by token and sends it to a descriptor, either at once or through a small
 * heap buffer. An init call sets up the record, the entry and nesting calls add tokens, and a
 * close flushes what is still buffered. Every token goes through CLSFileWrite, while needsComma
 * and depth in the record decide where separators fall, so calls must come in JSON order: a key
 * before its value, each start matched by its end. A failed write does not stop later tokens; it
 * shows in the results and in the first error kept.
 */
#include "crash/CLSFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "crash/CLSConsoleLog.h"
#include "crash/CLSRecordFolder.h"
#include "crash/CLSSDKLog.h"
#include "os/foundation/OwnFile.h"

namespace {

// Keeps the reason of the first failed write; a write that took nothing
// without a reason (none is set for it) counts as an I/O error.
void noteFailure(CLSFile* file) {
  if (file->error == 0) file->error = errno != 0 ? errno : EIO;
}

bool writeRaw(CLSFile* file, const char* bytes, size_t length) {
  return CLSFileWrite(file, bytes, length);
}

// Writes the separator owed by the previous value, if there is one. Two array entries 1 and 2 give
// "[1", then ",2": the first entry finds needsComma false after the bracket and sets it for the
// second.
bool writeComma(CLSFile* file) {
  if (!file->needsComma) return true;
  file->needsComma = false;
  return writeRaw(file, ",", 1);
}

bool openToken(CLSFile* file, char token) {
  bool ok = writeComma(file);
  // The write stands left of && so that it runs even when the comma failed. The same order is used
  // throughout, which keeps depth and needsComma in step with the calls whatever the disk answers.
  ok = writeRaw(file, &token, 1) && ok;
  file->depth += 1;
  file->needsComma = false;
  return ok;
}

bool closeToken(CLSFile* file, char token) {
  bool ok = writeRaw(file, &token, 1);
  if (file->depth >= 1) {
    file->depth -= 1;
    // A closed container is itself a value, so a sibling after it needs a comma. At depth 0 the
    // record is complete and the next one must start without a comma.
    file->needsComma = file->depth != 0;
  }
  return ok;
}

// Writes `value` as a JSON string (with its quotes) followed by `suffix`,
// through a stack buffer, escaping as JSON requires and replacing invalid
// UTF-8 with U+FFFD.
bool writeQuoted(CLSFile* file, const char* value, const char* suffix) {
  char out[128];
  size_t used = 0;
  bool ok = true;
  auto flush = [&]() {
    if (used) ok = writeRaw(file, out, used) && ok;
    used = 0;
  };
  auto put = [&](const char* bytes, size_t length) {
    // Flushing before the copy keeps each piece whole. The longest piece put here is a six-byte
    // escape and the suffix in use is one colon, so a piece always fits the emptied 128 bytes; a
    // much longer suffix would not.
    if (used + length > sizeof out) flush();
    memcpy(out + used, bytes, length);
    used += length;
  };
  put("\"", 1);
  const auto* s = reinterpret_cast<const uint8_t*>(value);
  size_t n = strlen(value);
  for (size_t i = 0; i < n;) {
    uint8_t c = s[i];
    if (c == '"' || c == '\\') {
      char escaped[2] = {'\\', static_cast<char>(c)};
      put(escaped, 2);
      ++i;
    } else if (c < 0x20) {
      char escaped[6] = {'\\', 'u', '0', '0', 0, 0};
      static const char kDigits[] = "0123456789abcdef";
      escaped[4] = kDigits[c >> 4];
      escaped[5] = kDigits[c & 0xf];
      put(escaped, 6);
      ++i;
    } else {
      size_t length = CLSFileValidUTF8Length(s + i, n - i);
      if (length == 0) {
        put("\xef\xbf\xbd", 3);
        // Only one byte is skipped, and reading resumes at the next. A sequence cut after E2 82
        // therefore gives two replacement characters, and valid text after a stray byte is kept.
        ++i;
      } else {
        put(value + i, length);
        i += length;
      }
    }
  }
  put("\"", 1);
  if (suffix) put(suffix, strlen(suffix));
  flush();
  return ok;
}

bool writeKey(CLSFile* file, const char* key) {
  bool ok = writeComma(file);
  ok = writeQuoted(file, key ? key : "", ":") && ok;
  // The colon has just been written, so the value or opening bracket that follows must not be
  // preceded by a comma.
  file->needsComma = false;
  return ok;
}

bool writeValueText(CLSFile* file, const char* text, size_t length) {
  bool ok = writeRaw(file, text, length);
  file->needsComma = true;
  return ok;
}

bool writeHex(CLSFile* file, const char* value) {
  // A null pointer gives a bare null, which a reader can tell from the quoted empty string written
  // for "".
  if (!value) return writeRaw(file, "null", 4);
  bool ok = writeRaw(file, "\"", 1);
  static const char kDigits[] = "0123456789abcdef";
  char piece[32];
  size_t used = 0;
  for (const auto* s = reinterpret_cast<const uint8_t*>(value); *s; ++s) {
    piece[used++] = kDigits[*s >> 4];
    piece[used++] = kDigits[*s & 0xf];
    // Each byte adds two digits and the piece size is even, so used lands exactly on 32 and never
    // steps over it. "Ab" comes out as 4162.
    if (used == sizeof piece) {
      ok = writeRaw(file, piece, used) && ok;
      used = 0;
    }
  }
  if (used) ok = writeRaw(file, piece, used) && ok;
  return writeRaw(file, "\"", 1) && ok;
}

}  // namespace

// On failure *file is left untouched, so a caller must go by the result: CLSFileIsOpen would read
// whatever the struct held before.
bool CLSFileInitWithPathMode(CLSFile* file, const CLSLaunchFolder* launch, const char* path,
                             bool append, bool buffered) {
  if (!file) {
    CLS_LOG_WARN("Error: file is null\n");
    return false;
  }
  if (!path) {
    CLS_LOG_WARN("Error: file descriptor invalid\n");
    return false;
  }
  // Only a regular file with a single link is written: a link in its place
  // is not followed (its target is not the report's), a FIFO not waited on,
  // and a file that another name shares as a hard link is someone else's
  // too. O_TRUNC comes after the check, so nothing else is ever truncated.
  // A record of the live launch is made in its folder held open, whatever
  // its path (or a stage above it) leads to now, with direct calls only:
  // this runs in the signal handler. Any other is made in its folder
  // entered from the container's root.
  const CLSRecordFolder folder(launch, path);
  const int fd =
      folder ? os::openOwnAtSignalSafe(folder.fd(), folder.name(),
                                       O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644)
             : -1;
  if (fd < 0) {
    // The caller may name the reason: the log's own writes keep it.
    const int error = errno;
    CLS_LOG_WARN("Error: Unable to open file %s\n", strerror(error));
    CLS_LOG_WARN("Error: file descriptor invalid\n");
    errno = error;
    return false;
  }
  memset(file, 0, sizeof *file);
  file->fd = fd;
  file->buffered = buffered;
  // The heap is used only for a buffered record, so one opened in a signal handler must ask for
  // none. If malloc fails the record still works, falling back to unbuffered writes.
  if (buffered) {
    file->buffer = static_cast<char*>(malloc(kCLSFileBufferSize));
    if (file->buffer) file->buffer[0] = 0;
    file->bufferCount = 0;
    if (!file->buffer) file->buffered = false;
  }
  // Appended bytes land after the existing content, so the offset starts at the present size: 20
  // bytes added to a 300-byte file bring it to 320.
  if (append) {
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > 0) file->offset = static_cast<uint64_t>(st.st_size);
  }
  return true;
}

bool CLSFileInitWithPath(CLSFile* file, const CLSLaunchFolder* launch, const char* path,
                         bool buffered) {
  return CLSFileInitWithPathMode(file, launch, path, true, buffered);
}

bool CLSFileInitWithDescriptor(CLSFile* file, int fd, bool buffered) {
  if (!file || fd < 0) {
    CLS_LOG_WARN("Error: file descriptor invalid\n");
    return false;
  }
  memset(file, 0, sizeof *file);
  file->fd = fd;
  file->buffered = buffered;
  if (buffered) {
    file->buffer = static_cast<char*>(malloc(kCLSFileBufferSize));
    if (file->buffer) file->buffer[0] = 0;
    file->bufferCount = 0;
    if (!file->buffer) file->buffered = false;
  }
  // A descriptor that cannot seek answers -1, which leaves the offset at 0.
  const off_t at = lseek(fd, 0, SEEK_CUR);
  if (at > 0) file->offset = static_cast<uint64_t>(at);
  return true;
}

bool CLSFileIsOpen(const CLSFile* file) {
  return file && file->fd >= 0;
}

bool CLSFileCloseWithOffset(CLSFile* file, uint64_t* outOffset) {
  // Null is turned away here too, its address being below the limit.
  if (reinterpret_cast<uintptr_t>(file) < 4096) return false;
  bool flushed = true;
  if (file->buffered && file->buffer) {
    flushed = CLSFileFlushWriteBuffer(file);
    free(file->buffer);
    file->buffer = nullptr;
  }
  // Read after the flush, so that it counts the buffered tail, and before the memset below clears
  // it.
  if (outOffset) *outOffset = file->offset;
  if (close(file->fd) != 0) {
    CLS_LOG_WARN("Error: Unable to close file %s\n", strerror(errno));
    return false;
  }
  const int32_t error = file->error;
  memset(file, 0, sizeof *file);
  // The memset leaves 0, which is a valid descriptor; -1 makes CLSFileIsOpen and CLSFileWrite
  // treat the record as closed.
  file->fd = -1;
  file->error = error;  // the caller may still ask why the record is short
  // The last buffered bytes count too: a caller must not take a file whose
  // tail was refused for a whole one.
  return flushed;
}

bool CLSFileClose(CLSFile* file) {
  return CLSFileCloseWithOffset(file, nullptr);
}

bool CLSFileFlushWriteBuffer(CLSFile* file) {
  if (!file || !file->buffer) return false;
  // Cleared so that a write taking nothing without setting errno is recorded by noteFailure as
  // EIO, not as a stale reason from an earlier call.
  errno = 0;
  bool ok = file->bufferCount == 0 ||
            CLSFileLoopWithWriteBlock(file->buffer, file->bufferCount, CLSFileWriteToFd, &file->fd);
  if (ok) file->offset += file->bufferCount;
  if (!ok) noteFailure(file);
  // The buffer is emptied after a failure as well: the refused bytes are not tried again, and
  // CLSFileWrite's loop relies on finding room after each flush.
  file->bufferCount = 0;
  file->buffer[0] = 0;
  return ok;
}

void CLSFileLogFailure(const char* what, const char* path, int error) {
  CLSConsoleLog(std::string("[Dozedudezar:Crash] Unable to ") + (what ? what : "write") + " " +
                (path ? path : "(no path)") + ": " + strerror(error != 0 ? error : EIO));
}

bool CLSFileWrite(CLSFile* file, const char* bytes, size_t length) {
  if (!file || file->fd < 0) return false;
  if (length == 0) return true;
  if (file->buffered && file->buffer) {
    bool ok = true;
    // Fills the buffer to 999 bytes, keeping one for the terminator, then flushes. With 990 bytes
    // held and 25 arriving, 9 go in, 999 are flushed and 16 stay buffered.
    while (file->bufferCount + length >= kCLSFileBufferSize) {
      size_t room = kCLSFileBufferSize - 1 - file->bufferCount;
      memcpy(file->buffer + file->bufferCount, bytes, room);
      file->bufferCount += room;
      ok = CLSFileFlushWriteBuffer(file) && ok;
      bytes += room;
      length -= room;
    }
    memcpy(file->buffer + file->bufferCount, bytes, length);
    file->bufferCount += length;
    file->buffer[file->bufferCount] = 0;
    return ok;
  }
  errno = 0;
  if (!CLSFileLoopWithWriteBlock(bytes, length, file->write ? file->write : CLSFileWriteToFd,
                                 &file->fd)) {
    noteFailure(file);
    return false;
  }
  file->offset += length;
  return true;
}

// Leaves the object open right after the key's colon, as in {"key": so the caller must write
// exactly one value before CLSFileWriteSectionEnd.
bool CLSFileWriteSectionStart(CLSFile* file, const char* key) {
  bool ok = CLSFileWriteHashStart(file);
  return CLSFileWriteHashKey(file, key) && ok;
}

bool CLSFileWriteSectionEnd(CLSFile* file) {
  bool ok = CLSFileWriteHashEnd(file);
  // The line feed ends the record's line. It goes through writeRaw, so it neither takes nor leaves
  // a comma.
  return writeRaw(file, "\n", 1) && ok;
}

bool CLSFileWriteHashStart(CLSFile* file) {
  return openToken(file, '{');
}
bool CLSFileWriteHashEnd(CLSFile* file) {
  return closeToken(file, '}');
}
bool CLSFileWriteArrayStart(CLSFile* file) {
  return openToken(file, '[');
}
bool CLSFileWriteArrayEnd(CLSFile* file) {
  return closeToken(file, ']');
}
bool CLSFileWriteHashKey(CLSFile* file, const char* key) {
  return writeKey(file, key);
}

bool CLSFileWriteHashEntryString(CLSFile* file, const char* key, const char* value) {
  bool ok = writeKey(file, key);
  ok = (value ? writeQuoted(file, value, nullptr) : writeRaw(file, "null", 4)) && ok;
  file->needsComma = true;
  return ok;
}

bool CLSFileWriteHashEntryUint64(CLSFile* file, const char* key, uint64_t value) {
  bool ok = writeKey(file, key);
  char buffer[21];
  const char* text = CLSFileFormatUInt64(buffer, value, false);
  return writeValueText(file, text, strlen(text)) && ok;
}

bool CLSFileWriteHashEntryInt64(CLSFile* file, const char* key, int64_t value) {
  bool ok = writeKey(file, key);
  // One byte more than the formatter needs, and the text is formatted from buffer + 1, so there is
  // always a place before the first digit for the minus sign.
  char buffer[22];
  const char* text =
      CLSFileFormatUInt64(buffer + 1, value < 0 ? 0 - static_cast<uint64_t>(value) : value, false);
  if (value < 0) {
    char* start = const_cast<char*>(text) - 1;
    *start = '-';
    text = start;
  }
  return writeValueText(file, text, strlen(text)) && ok;
}

bool CLSFileWriteHashEntryBoolean(CLSFile* file, const char* key, bool value) {
  bool ok = writeKey(file, key);
  return writeValueText(file, value ? "true" : "false", value ? 4 : 5) && ok;
}

bool CLSFileWriteHashEntryHexEncodedString(CLSFile* file, const char* key, const char* value) {
  bool ok = writeKey(file, key);
  ok = writeHex(file, value) && ok;
  file->needsComma = true;
  return ok;
}

bool CLSFileWriteHashEntryNSString(CLSFile* file, const char* key, const std::string& value) {
  if (value.empty()) return true;
  return CLSFileWriteHashEntryString(file, key, value.c_str());
}

bool CLSFileWriteArrayEntryUint64(CLSFile* file, uint64_t value) {
  bool ok = writeComma(file);
  char buffer[21];
  const char* text = CLSFileFormatUInt64(buffer, value, false);
  return writeValueText(file, text, strlen(text)) && ok;
}

bool CLSFileWriteArrayEntryString(CLSFile* file, const char* value) {
  bool ok = writeComma(file);
  ok = (value ? writeQuoted(file, value, nullptr) : writeRaw(file, "null", 4)) && ok;
  file->needsComma = true;
  return ok;
}

bool CLSFileWriteArrayEntryHexEncodedString(CLSFile* file, const char* value) {
  bool ok = writeComma(file);
  ok = writeHex(file, value) && ok;
  file->needsComma = true;
  return ok;
}
