// Files and folders of the app's own: what a component made in its own
// folders, and nothing else.
//
// A component uses an entry of its folders only when it is what it made
// there: a folder entered without following a symbolic link, a regular file
// with a single link opened without following a link and without waiting
// on a writer. Anything else (a link, a FIFO, a socket, a device, a folder
// in a file's place, a file another name shares as a hard link) fails here
// with what it is, so the component names it in one line and leaves it as
// it is: nothing here follows, reads, writes, truncates, removes or changes
// the flags of such an entry.
//
// Errors are os::Error in "NSCocoaErrorDomain" (codes as os::FileManager:
// 256 read failed, 260 no such file, 512 write failed, 640 out of space,
// ...) with "NSFilePath", "NSPOSIXErrorCode" and, when the entry is not
// one of our own, its kind under kFileKindErrorKey ("a symbolic link",
// "a FIFO", "a folder", "a socket", "a device", "a file with 2 links",
// "a file of 2147483648 bytes, more than 1048576") and the description
// "“PATH” is a symbolic link, not a file of the app's own".
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "os/foundation/Error.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/Value.h"

namespace os {

// A file of our own, open. Move-only; closes its descriptor when destroyed.
class OwnFile {
 public:
  enum class Access {
    Read,       // must exist
    ReadWrite,  // must exist
    Create,     // read and write; made (with `createMode`) when absent
    Truncate,   // as Create, then emptied, only once it is known to be ours
    Append,     // as Create, every write at the end
  };

  // Opens `path` (its last component not followed, never blocking on a
  // FIFO) and checks through the descriptor that it is a regular file with
  // a single link before anything is read, written or truncated. The folder
  // that holds it is the caller's to have checked (OwnFolder).
  static std::optional<OwnFile> open(const std::string& path, Access access,
                                     ErrorPtr* error = nullptr, unsigned createMode = 0600);

  OwnFile(OwnFile&& other) noexcept;
  OwnFile& operator=(OwnFile&& other) noexcept;
  OwnFile(const OwnFile&) = delete;
  OwnFile& operator=(const OwnFile&) = delete;
  ~OwnFile();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Gives the descriptor up to the caller, who closes it.
  int release();
  // The size now (fstat).
  std::optional<uint64_t> size(ErrorPtr* error = nullptr) const;
  // All of it, from the start (pread: the offset stays), when it holds at
  // most `maxBytes`; a bigger file fails with its size as its kind, unread.
  std::optional<Data> readAll(uint64_t maxBytes, ErrorPtr* error = nullptr) const;
  // Writes every byte at the current offset (the end with Append).
  bool write(const void* bytes, size_t size, ErrorPtr* error = nullptr);
  bool write(std::string_view bytes, ErrorPtr* error = nullptr) {
    return write(bytes.data(), bytes.size(), error);
  }
  bool sync(ErrorPtr* error = nullptr);

 private:
  OwnFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// What stands at `path` itself (a link not followed) when it is not a file
// of our own: "" for a regular file with a single link, otherwise its kind
// as above; nullopt (and `error`) when nothing is there or it cannot be
// looked at.
std::optional<std::string> ownFileKind(const std::string& path, ErrorPtr* error = nullptr);

// The bytes of the file of our own at `path`, read within `maxBytes`: a
// bigger file is not read (its size is its kind in the error).
std::optional<Data> readOwnFile(const std::string& path, uint64_t maxBytes,
                                ErrorPtr* error = nullptr);

// Writes `bytes` to a new file beside `path` and renames it into place,
// as FileManager::writeAtomically does, but only where `path` is absent or
// a file of our own: a link, FIFO or hard-linked file there fails and stays.
bool writeOwnFileAtomically(const std::string& path, std::string_view bytes,
                            ErrorPtr* error = nullptr, unsigned mode = 0600);

// Folders of our own.
class OwnFolder {
 public:
  // Makes every folder of `path` below `root` that is absent (mode
  // `createMode`, the user's alone by default) and checks every one that
  // is there, step by step through descriptors, never following a link:
  // fails at the first step that is not a folder, with its path and kind.
  // `root` itself is the caller's (the container or a folder the user
  // chose) and may be reached through links. `path` must lie under `root`.
  static bool make(const std::string& root, const std::string& path, ErrorPtr* error = nullptr,
                   unsigned createMode = 0700);
  // make() from the app's container root (os::Container::root()) when
  // `path` lies under it; a folder elsewhere (one the user chose) is made
  // as FileManager::createPrivateDirectories makes it.
  static bool makeInContainer(const std::string& path, ErrorPtr* error = nullptr);
  // Whether `path` itself is a folder (a link there not followed).
  static bool check(const std::string& path, ErrorPtr* error = nullptr);

  struct Entry {
    std::string name;
    // "" for a regular file with a single link, "a folder" for a folder,
    // else what it is ("a symbolic link", ...).
    std::string kind;
    bool isOwnFile() const { return kind.empty(); }
    bool isFolder() const { return kind == "a folder"; }
  };
  // The entries of the folder `path` (itself not followed), names sorted,
  // hidden names included, without "." and "..".
  static std::optional<std::vector<Entry>> list(const std::string& path, ErrorPtr* error = nullptr);
};

// Moves what stands at `path` (whatever it is, a link itself, not its
// target) aside to the first free "<path>.moved-aside", "<path>.moved-aside-2",
// ... in the same folder, so a component can make its own there. Answers
// the new path.
std::optional<std::string> moveAside(const std::string& path, ErrorPtr* error = nullptr);

// For an SQLite database: `path` and its "-journal", "-wal" and "-shm"
// each absent or a file of our own. Fails naming the first that is not.
// Open the database with SQLITE_OPEN_NOFOLLOW as well.
bool checkOwnDatabaseFiles(const std::string& path, ErrorPtr* error = nullptr);

// For an SQLite database about to be opened: each of its side files
// ("-journal", "-wal", "-shm") that is not a file of our own is moved aside
// (moveAside()), and `movedAside(entry, kind, movedTo)` is told of each; the
// database itself is never moved. True when the database and its side files
// are each absent or ours afterwards. Otherwise false, with `error` naming
// the entry under kFilePathErrorKey: the database when it is not ours (its
// kind under kFileKindErrorKey) or cannot be looked at (no kind), or a side
// file that is not ours and could not be moved aside (its kind, and the
// system's reason for the failed move).
bool makeOwnDatabaseSideFiles(
    const std::string& path,
    const std::function<void(const std::string& entry, const std::string& kind,
                             const std::string& movedTo)>& movedAside,
    ErrorPtr* error = nullptr);

// For a library that opens files by name through a hook of its own (an
// SQLite VFS): opens `path` with `flags` and `mode` as open(2) would, but
// only a file of our own: the entry is looked at first, then opened without
// following a link and without waiting on a FIFO, and what was opened is
// looked at again through its descriptor. Answers the descriptor (blocking
// again unless `flags` asked for O_NONBLOCK), or -1 with errno; when the
// entry is not ours, `kind` tells what it is and errno is ELOOP (a link),
// EMLINK (a file with more links), EISDIR (a folder) or EINVAL (a FIFO, a
// socket, a device). `st`, when given, receives what was opened.
int openOwnDescriptor(const char* path, int flags, unsigned mode, std::string* kind,
                      struct stat* st = nullptr);

// What `st` (from lstat or fstat) is when it is not a file of our own, as
// the kinds above; "" for a regular file with a single link.
std::string ownFileKindOf(const struct stat& st);

// The path an error from here or os::FileManager names ("" when none).
std::string filePath(const ErrorPtr& error);
// The POSIX error code of an error from here or os::FileManager (0 when none).
int posixCode(const ErrorPtr& error);
// The kind under kFileKindErrorKey ("" when none).
std::string fileKind(const ErrorPtr& error);

}  // namespace os
