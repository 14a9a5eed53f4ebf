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

// The path forms walk from a root: the deepest of the folders registered
// here that a path lies below. The container's root (os::Container) is
// registered as it is chosen; a component registers a folder the user
// names for its data (on the command line, in its settings). A root is
// opened as it is given (the user may reach it through links); every
// folder below it is entered from its parent's descriptor without following
// a link. A path below no root is a folder the caller chose whole: its
// folder is opened as given, and only its last component is guarded.
void addOwnRoot(const std::string& path);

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
  // As open(), for the entry `name` (one path component) of the folder
  // open at `dirFd` (a HeldFolder's): looked at, opened and checked through
  // that descriptor, so it is the entry of that very folder wherever the
  // folder's path leads now. Errors name `shownPath` (the folder's path
  // and `name`).
  static std::optional<OwnFile> openAt(int dirFd, const std::string& name, Access access,
                                       const std::string& shownPath, ErrorPtr* error = nullptr,
                                       unsigned createMode = 0600);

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
  static std::optional<OwnFile> openRelative(int folder, const std::string& name,
                                             const std::string& path, Access access,
                                             ErrorPtr* error, unsigned createMode);
  friend class HeldFolder;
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

// Told of an entry moved aside: where it stood, what it is, where it went.
using MovedAside = std::function<void(const std::string& entry, const std::string& kind,
                                      const std::string& movedTo)>;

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
  // As make(), answering the folder open (a descriptor the caller closes;
  // -1 and `error` on failure), for a component that must have its folder
  // there: with `movedAside`, a symbolic link at a step is moved aside
  // (moveAside()), `movedAside` is told, and a folder of our own is made in
  // its place; a link that cannot be moved fails, named with its kind and
  // the system's reason. Anything else that is not a folder (a file, a
  // FIFO, ...) cannot be entered and fails as make() fails, left as it is.
  static int open(const std::string& root, const std::string& path,
                  const MovedAside& movedAside = nullptr, ErrorPtr* error = nullptr,
                  unsigned createMode = 0700);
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

// A folder of our own held open (O_DIRECTORY|O_NOFOLLOW) from the moment
// it is opened: its entries are reached through that descriptor (openat,
// fstatat without following, unlinkat, fdopendir on a duplicate), so the
// folder renamed, or its path swapped for a link to another folder, changes
// nothing about what is read, written or removed. path() is only what
// errors and lines name it by. Move-only; closes its descriptor when
// destroyed. One thread at a time.
class HeldFolder {
 public:
  // `path` itself opened as a folder (a link there not followed): a link,
  // a file or anything else there fails with its kind, as OwnFolder::list.
  static std::optional<HeldFolder> open(const std::string& path, ErrorPtr* error = nullptr);

  HeldFolder(HeldFolder&& other) noexcept;
  HeldFolder& operator=(HeldFolder&& other) noexcept;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // The path it is named by from now on (where it was moved to); the
  // folder itself is not touched.
  void setPath(std::string path) { path_ = std::move(path); }
  // path() joined with `name`, for lines.
  std::string pathOf(const std::string& name) const;
  // Whether `path` names this very folder now (itself not followed).
  bool isAt(const std::string& path) const;

  // As ownFileKind(), for the entry `name` of this folder.
  std::optional<std::string> kindOf(const std::string& name, ErrorPtr* error = nullptr) const;
  // OwnFile::openAt() in this folder.
  std::optional<OwnFile> openFile(const std::string& name, OwnFile::Access access,
                                  ErrorPtr* error = nullptr, unsigned createMode = 0600) const;
  // A new file made at `name` now (exclusive: whatever stands there, a
  // link included, fails it with EEXIST and stays as it is).
  std::optional<OwnFile> createFile(const std::string& name, ErrorPtr* error = nullptr,
                                    unsigned createMode = 0600) const;
  // As readOwnFile(), for the entry `name` of this folder.
  std::optional<Data> readFile(const std::string& name, uint64_t maxBytes,
                               ErrorPtr* error = nullptr) const;
  // As OwnFolder::list(), of this folder.
  std::optional<std::vector<OwnFolder::Entry>> list(ErrorPtr* error = nullptr) const;
  // Removes the entry `name` itself (a link, not what it leads to); a
  // folder is not removed (EISDIR).
  bool removeEntry(const std::string& name, ErrorPtr* error = nullptr) const;

 private:
  HeldFolder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Moves what stands at `path` (whatever it is, a link itself, not its
// target) aside in the same folder, so a component can make its own there:
// to "<path>.moved-aside" when that is free, else to "<path>.moved-aside-N",
// N one past the highest the folder holds (a random token in N's place when
// others keep taking it). Nothing already there is ever replaced, and no
// count runs out. Answers the new path.
std::optional<std::string> moveAside(const std::string& path, ErrorPtr* error = nullptr);
// As moveAside(), for the entry `name` of the open folder `folder`; answers
// `path` (what errors name) with the suffix it was given.
std::optional<std::string> moveAsideAt(int folder, const std::string& name, const std::string& path,
                                       ErrorPtr* error = nullptr);

// What removeOwnFileAt() does with an entry that is not ours.
enum class NotOursThere { MoveAside, Leave };
// Removes the file of our own `name` in the open folder `folder`: the entry
// is first renamed to a hidden name of its own there and looked at under
// it, so what is removed is what was looked at. Anything else (a link, a
// FIFO, a file with another name, a folder) is never removed and fails with
// its kind: it is put back at `name` (Leave) or moved aside as moveAside()
// moves it (MoveAside, or when something else took `name` meanwhile), and
// `movedTo` tells where it went ("" when it is at `name`). Nothing there
// fails with ENOENT.
bool removeOwnFileAt(int folder, const std::string& name, const std::string& path,
                     NotOursThere notOursThere, std::string* movedTo = nullptr,
                     ErrorPtr* error = nullptr);
bool removeOwnFile(const std::string& path, NotOursThere notOursThere,
                   std::string* movedTo = nullptr, ErrorPtr* error = nullptr);

// As writeOwnFileAtomically(), for the entry `name` of the open folder
// `folder`: the new file is made there (exclusively, never one already
// there) and renamed into place there, so no link on the way is followed.
bool writeOwnFileAtomicallyAt(int folder, const std::string& name, const std::string& path,
                              std::string_view bytes, ErrorPtr* error = nullptr,
                              unsigned mode = 0600);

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

// The one line that says an entry which is not the app's own was moved
// aside, for a component to print after its prefix: "ENTRY is KIND, not
// WHAT: moved aside to MOVED-TO", paths escaped as lines escape them.
std::string movedAsideLine(const std::string& entry, const std::string& kind,
                           const std::string& movedTo,
                           const std::string& what = "a file of the app's own");
// The same line when the entry could not be moved: "ENTRY is KIND, not
// WHAT, and cannot be moved aside: REASON; it is left as it is".
std::string notMovedAsideLine(const std::string& entry, const std::string& kind,
                              const std::string& reason,
                              const std::string& what = "a file of the app's own");

// The path an error from here or os::FileManager names ("" when none).
std::string filePath(const ErrorPtr& error);
// The POSIX error code of an error from here or os::FileManager (0 when none).
int posixCode(const ErrorPtr& error);
// The kind under kFileKindErrorKey ("" when none).
std::string fileKind(const ErrorPtr& error);

}  // namespace os
