// CLSFile: the writer of the crash engine's record files, one JSON object per
// line, and their reader.
//
// What a caller may rely on:
//  - Unbuffered, the writer allocates nothing and calls nothing but write():
//    it is usable in a signal handler, and every token reaches the file at
//    once, so a crash while recording leaves all complete lines readable.
//  - Plain strings are written as JSON strings: quote, backslash and control
//    bytes escaped, invalid UTF-8 replaced by U+FFFD, so every line stays
//    valid JSON and valid UTF-8 whatever the thread name or path holds.
//  - Hex strings carry any other text as two lower-case digits per byte.
//  - Commas and nesting follow the calls (depth, needsComma); a record is
//    used by one thread at a time.
//  - The init functions write only a regular file with a single link: a
//    symbolic link there is not followed, a FIFO not waited on, a file that
//    another name shares as a hard link neither written nor truncated; they
//    fail with errno ELOOP, EINVAL or EMLINK (kept past their own logging).
//  - Buffered records keep up to 999 bytes in a 1,000-byte malloc'd buffer.
//  - Unbuffered bytes reach the file through the record's `write` (called
//    with &fd; write(2) when null, as the init functions leave it); the
//    crash engine's signal context may name another one for the signal
//    record. The record's state and that raw output are CLSFileHandle.h's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crash/CLSFileHandle.h"
#include "crash/CLSRecordFolder.h"
#include "os/foundation/Error.h"
#include "os/foundation/OwnFile.h"
#include "os/foundation/Value.h"

// The record at `path`, reached as CLSRecordFolder reaches it: through
// `launch` (the live launch's folder, handed down by the caller; null for
// none) when it is one of its records, else through its folder entered from
// the container's root.
bool CLSFileInitWithPathMode(CLSFile* file, const CLSLaunchFolder* launch, const char* path,
                             bool append, bool buffered);
bool CLSFileInitWithPath(CLSFile* file, const CLSLaunchFolder* launch, const char* path,
                         bool buffered);
// A record writer on `fd`, a file the caller opened and checked as the
// init functions do (os::OwnFile); it takes the descriptor over (the
// close closes it) and writes from its current offset.
bool CLSFileInitWithDescriptor(CLSFile* file, int fd, bool buffered);
bool CLSFileCloseWithOffset(CLSFile* file, uint64_t* outOffset);
bool CLSFileClose(CLSFile* file);
bool CLSFileIsOpen(const CLSFile* file);

bool CLSFileWriteSectionStart(CLSFile* file, const char* key);
bool CLSFileWriteSectionEnd(CLSFile* file);
bool CLSFileWriteHashStart(CLSFile* file);
bool CLSFileWriteHashEnd(CLSFile* file);
bool CLSFileWriteArrayStart(CLSFile* file);
bool CLSFileWriteArrayEnd(CLSFile* file);
bool CLSFileWriteHashKey(CLSFile* file, const char* key);
bool CLSFileWriteHashEntryString(CLSFile* file, const char* key, const char* value);
bool CLSFileWriteHashEntryUint64(CLSFile* file, const char* key, uint64_t value);
bool CLSFileWriteHashEntryInt64(CLSFile* file, const char* key, int64_t value);
bool CLSFileWriteHashEntryBoolean(CLSFile* file, const char* key, bool value);
bool CLSFileWriteHashEntryHexEncodedString(CLSFile* file, const char* key, const char* value);
// Nothing at all (no key) for an empty string.
bool CLSFileWriteHashEntryNSString(CLSFile* file, const char* key, const std::string& value);
bool CLSFileWriteArrayEntryUint64(CLSFile* file, uint64_t value);
bool CLSFileWriteArrayEntryString(CLSFile* file, const char* value);
bool CLSFileWriteArrayEntryHexEncodedString(CLSFile* file, const char* value);

// Says on the console (standard error; not the SDK log, which may sit on the
// disk that refused the record) "[Dozedudezar:Crash] Unable to <what>
// <path>: <the system's reason for `error`>". It allocates and locks: never
// from a signal handler.
void CLSFileLogFailure(const char* what, const char* path, int error);

bool CLSFileWrite(CLSFile* file, const char* bytes, size_t length);
bool CLSFileFlushWriteBuffer(CLSFile* file);

// The most the reader takes of one record file. The largest the reporter
// writes is a crash record and its symbolicated companion after a stack
// overflow: the unwinder stops at 100,000 frames a thread, some 2 MB of
// addresses, a few tens of MB once every frame has its symbol and library;
// logs and key records stay within their settings' sizes (64 KiB by
// default). A bigger file is not one the reporter wrote: it is named and
// left out, never read.
inline constexpr uint64_t kCLSFileReadLimit = 64ull << 20;

// The lines of a record file parsed as JSON objects, in order; lines that do
// not parse as one are skipped (CLSFileCheckRecord tells of them), and
// `transform` (when given) may replace a line's object or drop it (by
// answering null). None when the file cannot be read (a file of the
// reporter's own whose open or read failed is left as it is:
// CLSFileReadFailedForNow), with the reason in `error` when given. Only a regular
// file is read: a symbolic link in its place is not followed, a FIFO not
// waited on, a file that another name shares as a hard link not read, and
// one larger than kCLSFileReadLimit not read at all (os::readOwnFile); each
// is named on the console and, with `removeOnFailure` (the reporter makes
// its own record there next), moved aside whole, else left as it is. A record of
// the live launch is reached through its folder held open (`launch`, as
// CLSRecordFolder reaches it).
// Whether `error`, from a read above, tells an open or a read that failed
// (no memory, no descriptor left, an I/O error, no access ...), not a file
// absent or not the reporter's own: the file may hold all it held, and is
// neither removed nor taken for empty.
bool CLSFileReadFailedForNow(const os::ErrorPtr& error);

std::optional<os::Array> CLSFileReadSections(
    const CLSLaunchFolder* launch, const char* path, bool removeOnFailure,
    const std::function<os::Value(const os::Value&)>& transform = nullptr,
    os::ErrorPtr* error = nullptr);

// The lines of a record's bytes parsed as CLSFileReadSections parses a
// file's (for bytes read through a report's folder).
os::Array CLSFileSectionsOf(std::string_view bytes,
                            const std::function<os::Value(const os::Value&)>& transform = nullptr);

// The first section (line) of a record, read without reading the rest: a
// crash record's first line carries its time. None when the record is not
// a file of the report's own (`error` says why), or its first line does not
// read as a section.
std::optional<os::Value> CLSFileReadFirstSection(const std::string& path,
                                                 os::ErrorPtr* error = nullptr);
// The same, of a record already open (read from its start).
std::optional<os::Value> CLSFileReadFirstSection(const os::OwnFile& file,
                                                 os::ErrorPtr* error = nullptr);

// `kind` (as CLSFileNotRegularKind answers it) in words for a console line:
// "a symbolic link, not a regular file", "a file with 2 links, not a regular
// file of the report's own", "a file of 2147483648 bytes, more than 67108864".
std::string CLSFileNotOwnText(const std::string& kind);

// What stands at `path` instead of a regular file ("a symbolic link", "a
// FIFO", "a folder", ...) when a read of it failed with `error` for that
// reason; "" for any other failure.
std::string CLSFileNotRegularKind(const os::ErrorPtr& error);

// The sections a crash writes into the record file named `name` (its file
// name), in the order it writes them; empty for a record without such a
// set. `required` leaves out those a crash may go without (a figure it
// could not read, say).
std::vector<std::string> CLSFileCrashSections(std::string_view name, bool required);

// What the reader skips in a record's bytes: its non-empty lines, those of
// them that do not read as a section (one JSON object), the first such
// line's number (from 1, counting empty lines; 0 for none), and whether the
// last line breaks off without a line feed and does not read (with its
// length): a record cut short by a full disk or a crash. Given the record's
// file name, also the sections a crash writes into it that no readable line
// holds, when one of those it always writes is among them (a record cut
// short at the end of a line).
struct CLSFileRecordDamage {
  size_t lines = 0;
  size_t unreadable = 0;
  size_t firstUnreadable = 0;
  bool cutLastLine = false;
  size_t cutLength = 0;
  std::vector<std::string> missingSections;
};
CLSFileRecordDamage CLSFileCheckRecord(std::string_view bytes, std::string_view name = {});

// The most a streamed record is read at once.
inline constexpr size_t kCLSFileStreamPiece = 256 * 1024;
// Reads the record open as `file` from its start to its end, in pieces of
// at most kCLSFileStreamPiece bytes, each handed to `piece` as soon as it
// is read (an answer of false stops the reading). With `damage`, its lines
// are checked on the way as CLSFileCheckRecord checks them (given the file
// name `name`), each line read as it passes, never gathered: what is held
// of the record at any time is one piece and the JSON token being read.
// False when `piece` stopped it, a read failed or the file grew past
// `maxBytes` (`error` says which of the last two, with the file).
bool CLSFileStreamRecord(const os::OwnFile& file, uint64_t maxBytes,
                         const std::function<bool(const uint8_t*, size_t)>& piece,
                         CLSFileRecordDamage* damage = nullptr, std::string_view name = {},
                         os::ErrorPtr* error = nullptr);
// The first section (line) of the record open as `file` that holds the key
// `key`, read line by line from the start: the lines after it are never
// read. None when no line holds it or the record cannot be read (`error`
// says why).
std::optional<os::Value> CLSFileReadSectionWith(const os::OwnFile& file, std::string_view key,
                                                uint64_t maxBytes, os::ErrorPtr* error = nullptr);
// What is wrong with a record, in words for a console line ("" when every
// line reads and no section is missing).
std::string CLSFileDescribeDamage(const CLSFileRecordDamage& damage);
std::string CLSFileHexDecodeString(const char* hex);
