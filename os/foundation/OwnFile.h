// Files and folders of the app's own: what a component made in its own
// folders, and nothing else. One way reaches them: open the folder, then
// act in it.
//
// A component holds its folder open (HeldFolder, OwnFolder::open,
// Container::openFolder) and reaches every entry from that descriptor:
// OwnFile::openAt, moveAsideAt, writeOwnFileAtomicallyAt, removeOwnFileAt.
// An entry is used only when it is what the component made there: a folder
// entered without following a symbolic link, a regular file with a single
// link opened without following a link and without waiting on a writer,
// read within a bound. Anything else (a link, a FIFO, a socket, a device,
// a folder in a file's place, a file another name shares, a file over its
// bound) fails here with what it is (a FileKind), so the component names it
// in one line (movedAsideLine()) and moves it aside or leaves it: nothing
// here follows, reads, writes, truncates, removes or changes the flags of
// such an entry.
//
// The path forms further down (OwnFile::open, readOwnFile, moveAside, ...)
// are the same calls made from a path: they open the folder that holds the
// entry, walking from a root and following no link at any step below it,
// and act relative to it.
//
// Errors are os::Error in "NSCocoaErrorDomain" (codes as os::FileManager:
// 256 read failed, 260 no such file, 512 write failed, 640 out of space,
// ...) with "NSFilePath", "NSPOSIXErrorCode" and, when the entry is not
// one of our own, its kind's words under kFileKindErrorKey ("a symbolic
// link", "a FIFO", "a folder", "a socket", "a device", "a file with 2
// links", "a file of 2147483648 bytes, more than 1048576") and the
// description "“PATH” is a symbolic link, not a file of the app's own".
// A folder on the way that is not ours is named itself, with its kind.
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
#include "os/foundation/Found.h"
#include "os/foundation/Value.h"

namespace os {

// What an entry is, as a value: a file of the app's own, or what stands in
// its place. Compared as values (kind == FileKind::Folder, kind.is()). It
// is also the words a line says it with ("" for a file of our own, "a
// symbolic link", "a file with 2 links", "a file of 2147483648 bytes, more
// than 1048576", ...), the same words that stand under kFileKindErrorKey
// in errors, so it goes into a line as it is.
class FileKind : public std::string {
 public:
  enum Is : uint8_t {
    OwnFile,  // a regular file with a single link
    Folder,
    SymbolicLink,
    Fifo,
    Socket,
    Device,
    LinkedFile,  // a regular file another name shares
    Oversized,   // a regular file over the bound it is read within
    File,        // a regular file where a folder should be
    Other,       // named by words this process does not know
  };
  FileKind(Is is = OwnFile);  // NOLINT: a kind is written as its enumerator
  // The kind these words say, as fromText(), for a default where a kind is
  // taken from words.
  FileKind(const char* words);  // NOLINT
  // The kind `st` (from lstat or fstat) shows.
  static FileKind of(const struct stat& st);
  // The kind of `text` (words as text() gives them).
  static FileKind fromText(const std::string& text);
  static FileKind linkedFile(uint64_t links);
  static FileKind oversized(const std::string& text);

  Is is() const { return is_; }
  const std::string& text() const { return *this; }
  bool isOwnFile() const { return is_ == OwnFile; }
  bool isFolder() const { return is_ == Folder; }

  friend bool operator==(const FileKind& a, const FileKind& b) {
    return a.is_ == b.is_ && (a.is_ != Other || a.text() == b.text());
  }
  friend bool operator==(const FileKind& a, Is is) { return a.is_ == is; }
  // Against words, as the words compare: one overload for each form the
  // words come in, so no compiler finds std::string's own as good a match.
  friend bool operator==(const FileKind& a, const char* words) { return a.text() == words; }
  friend bool operator==(const FileKind& a, const std::string& words) { return a.text() == words; }
  // Words held elsewhere (an error's, a line's) against a kind.
  friend bool operator==(const std::string& words, Is is) { return fromText(words).is_ == is; }

 private:
  FileKind(Is is, std::string text) : std::string(std::move(text)), is_(is) {}
  Is is_;
};

// ---- The open-folder forms ----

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

  // The entry `name` (one path component) of the folder open at `dirFd`
  // (a HeldFolder's), its link not followed and never blocking on a FIFO:
  // looked at, opened and checked through that descriptor to be a regular
  // file with a single link before anything is read, written or truncated,
  // so it is the entry of that very folder wherever the folder's path
  // leads now. Errors name `shownPath` (the folder's path and `name`).
  static Found<OwnFile> openAt(int dirFd, const std::string& name, Access access,
                               const std::string& shownPath, unsigned createMode = 0600);
  // Path form: as openAt() in the folder that holds `path`, reached as the
  // path forms reach it (below).
  static Found<OwnFile> open(const std::string& path, Access access, unsigned createMode = 0600);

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

// Told of an entry moved aside: where it stood, what it is, where it went.
using MovedAside = std::function<void(const std::string& entry, const std::string& kind,
                                      const std::string& movedTo)>;

// What removeOwnFileAt() does with an entry that is not ours.
enum class NotOursThere { MoveAside, Leave };

// An entry of a folder of our own, as a listing finds it.
struct OwnEntry {
  std::string name;
  FileKind kind;
  bool isOwnFile() const { return kind.isOwnFile(); }
  bool isFolder() const { return kind.isFolder(); }
};

struct Leftovers;

// A folder of our own held open (O_DIRECTORY|O_NOFOLLOW) from the moment
// it is opened: its entries are reached through that descriptor (openat,
// fstatat without following, unlinkat, fdopendir on a duplicate), so the
// folder renamed, or its path swapped for a link to another folder, changes
// nothing about what is read, written or removed. path() is only what
// errors and lines name it by. Move-only; closes its descriptor when
// destroyed. One thread at a time.
class HeldFolder {
 public:
  // Path form: `path` opened as a folder in the folder that holds it,
  // reached as the path forms reach it; a link, a file or anything else
  // at `path` fails with its kind.
  static Found<HeldFolder> open(const std::string& path);
  // The folder held from its claim at `path` (os::holdOwnFolder), its own
  // descriptor; absent where no folder is held at exactly that path,
  // failed where the one held cannot be opened anew now.
  static Found<HeldFolder> heldAt(const std::string& path);
  // The folder open at `fd` held as its own descriptor (a duplicate: the
  // caller still owns and closes `fd`), named `path`: that very folder,
  // whatever its path names now; a descriptor of anything but a folder
  // fails with its kind.
  static std::optional<HeldFolder> adopt(int fd, std::string path, ErrorPtr* error = nullptr);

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
  // Whether `path` names this very folder now (itself not followed): true
  // or false once `path` was looked at (false also when nothing stands
  // there); failed, with the error (its line naming `path`), when the look
  // itself failed.
  Found<bool> isAt(const std::string& path) const;

  // The entry `name` (one path component) of this folder opened as a
  // folder through this descriptor, its link not followed and never
  // blocking: a link, a file or anything else there fails with its kind,
  // and nothing it leads to is opened. Named pathOf(name).
  Found<HeldFolder> openFolder(const std::string& name) const;
  // What the entry `name` of this folder is (a link not followed).
  Found<FileKind> kindOf(const std::string& name) const;
  // OwnFile::openAt() in this folder.
  Found<OwnFile> openFile(const std::string& name, OwnFile::Access access,
                          unsigned createMode = 0600) const;
  // A new file made at `name` now (exclusive: whatever stands there, a
  // link included, fails it with EEXIST and stays as it is).
  std::optional<OwnFile> createFile(const std::string& name, ErrorPtr* error = nullptr,
                                    unsigned createMode = 0600) const;
  // The bytes of the file of our own `name`, read within `maxBytes`: a
  // bigger file is not read (its size is its kind in the error).
  Found<Data> readFile(const std::string& name, uint64_t maxBytes) const;
  // The entries of this folder, names sorted, hidden names included,
  // without "." and "..": all of them, or failed (a listing or a look at
  // an entry that failed is never a shorter listing).
  Found<std::vector<OwnEntry>> list() const;
  // Removes the file of our own `name`, as removeOwnFile() with
  // NotOursThere::Leave: anything else there (a link, a FIFO, a file
  // another name shares, a folder) is left where it stands and fails with
  // its kind.
  bool removeEntry(const std::string& name, ErrorPtr* error = nullptr) const;

  // The folder `path` held open, made where absent as OwnFolder::open()
  // makes it: from the container's root when `path` lies below it, else
  // from the folder that holds `path` (a folder the user chose), a link at
  // a step moved aside (`movedAside` told) and a folder of our own made in
  // its place.
  static std::optional<HeldFolder> make(const std::string& path, const MovedAside& movedAside,
                                        ErrorPtr* error = nullptr, unsigned createMode = 0700);
  // The folder `name` of this folder, made (`createMode`) when absent, then
  // entered as openFolder() enters it: a link, a file or anything else at
  // `name` fails with its kind and stays as it is.
  std::optional<HeldFolder> makeFolder(const std::string& name, ErrorPtr* error = nullptr,
                                       unsigned createMode = 0700) const;
  // A new folder made at `name` now: anything there fails it with EEXIST.
  std::optional<HeldFolder> createFolder(const std::string& name, ErrorPtr* error = nullptr,
                                         unsigned createMode = 0700) const;
  // How rename() treats what stands at the new name.
  enum class Onto {
    Nothing,   // fails with EEXIST when anything is there
    OwnFile,   // replaces a file of our own; anything else fails with its kind
    Exchange,  // the two entries trade names (both must be there)
  };
  // Moves the entry `name` of this folder (whatever it is; a link itself)
  // to `toName` in `to` (this folder or another held one), on the same file
  // system, as `onto` says.
  bool rename(const std::string& name, const HeldFolder& to, const std::string& toName,
              Onto onto = Onto::Nothing, ErrorPtr* error = nullptr) const;
  bool rename(const std::string& name, const std::string& toName, Onto onto = Onto::Nothing,
              ErrorPtr* error = nullptr) const {
    return rename(name, *this, toName, onto, error);
  }
  // Removes the folder `name` when it is empty; a link there is not
  // followed and fails (ENOTDIR), a folder with entries fails (ENOTEMPTY).
  bool removeFolder(const std::string& name, ErrorPtr* error = nullptr) const;
  // removeOwnFileAt() in this folder.
  bool removeOwnFile(const std::string& name, NotOursThere notOursThere,
                     std::string* movedTo = nullptr, ErrorPtr* error = nullptr) const;
  // moveAsideAt() in this folder.
  std::optional<std::string> moveAside(const std::string& name, ErrorPtr* error = nullptr) const;
  // writeOwnFileAtomicallyAt() in this folder.
  bool writeFileAtomically(const std::string& name, std::string_view bytes,
                           ErrorPtr* error = nullptr, unsigned mode = 0600) const;
  // Whether this process may use the entry `name` as `mode` says (F_OK,
  // R_OK, W_OK, X_OK; "." for this folder), its link not followed: only to
  // name a reason, never to decide what is then reached.
  bool canAccess(const std::string& name, int mode) const;
  // Whether a new file can be made here: one with no name (O_TMPFILE) is
  // made and closed, so no entry is ever in the way; where the file system
  // makes no file without a name, one is made under a fresh name of
  // `probeName` and a random tail, exclusively, and removed as the app
  // removes its files. The file is given its mode as every file of the
  // app's own is. Answers 0, or the system's reason where any of that
  // fails (a probe that cannot be removed included); ENOENT where the
  // folder was taken away (removed, or another renamed over it) before or
  // while it was checked.
  int newFileCheck(const std::string& probeName) const;
  // Flushes the folder's entries (its names) to the disk.
  bool sync(ErrorPtr* error = nullptr) const;
  // A root the caller chose (a folder the user named for the app's data),
  // opened as it is given: links on its way, its own name included, are
  // followed, as a root's are; nothing is made. Every folder below it is
  // then entered from it (openFolder), no link followed. Anything but a
  // folder there fails with its kind. A path below the container's root is
  // no root: it is opened as open() opens it, from the container's root.
  static Found<HeldFolder> openRoot(const std::string& path);
  // This very folder opened anew: a description of its own, so a listing
  // through it starts at the first entry and a lock (flock) on it is its
  // own, not one of this folder's descriptor.
  std::optional<HeldFolder> reopen(ErrorPtr* error = nullptr) const;
  // As removeOwnFile(), for a file made here: removed only while `name` is
  // still the very file `made` (its fstat) describes. Another file there,
  // even one of our own, is never removed: it fails with EEXIST and the
  // kind "another file than the one made here", and stays as
  // `notOursThere` says.
  bool removeMadeFile(const std::string& name, const struct stat& made, NotOursThere notOursThere,
                      std::string* movedTo = nullptr, ErrorPtr* error = nullptr) const;
  // The system's reason canAccess(name, mode) is false (EACCES, EROFS,
  // ENOENT, ...; EINVAL for a name that is not one entry's), 0 when it is
  // true: only to name a reason.
  int accessError(const std::string& name, int mode) const;
  // When the entry `name` was made (its birth time; its last change where
  // the file system keeps none), in seconds since 1970, its link not
  // followed.
  Found<double> createdAt(const std::string& name) const;

 private:
  HeldFolder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  static std::optional<HeldFolder> openEntry(int dirFd, const std::string& name,
                                             const std::string& shown, ErrorPtr* error);
  int fd_ = -1;
  std::string path_;

 public:
  // The folder that holds `path` held open as open() holds it (its own
  // name not followed), and the name of `path` in it (`name`), for a
  // component that keeps its files by path: every act on the entry then
  // goes through the folder. A path without a '/' is in ".".
  static Found<HeldFolder> openHolding(const std::string& path, std::string* name);
  // The size of the entry `name` itself, whatever it is (a link not
  // followed: its own size): a look only, nothing is opened.
  Found<uint64_t> sizeOf(const std::string& name) const;

  // Takes away what a kill left here of this process's own acts (see
  // leftoverOf()): every entry bearing such a name whose entry `ownsName`
  // accepts (every one when it is null; it is given what leftoverOf()
  // answers, for a long name its shortened form: see isLeftoverFor()) is
  // removed when it is a file of our own, checked as removeOwnFile()
  // checks it; anything else bearing such a name (a link, a FIFO, a
  // hard-linked file, a folder) is left as it is and listed. A component
  // calls it when it claims the folder, once it holds it (and its lock,
  // where it keeps one), and prints line().
  Leftovers takeAwayLeftovers(
      const std::function<bool(const std::string& name)>& ownsName = nullptr) const;
};

// What takeAwayLeftovers() did in a folder.
struct Leftovers {
  size_t takenAway = 0;             // files of our own removed
  std::vector<OwnEntry> notOurs;    // entries bearing such a name, not ours: left
  std::vector<std::string> failed;  // "ENTRY: REASON" for files of ours still there
  bool empty() const { return takenAway == 0 && notOurs.empty() && failed.empty(); }
  // The one line a component prints after its prefix; "" when there was
  // nothing: "took away 2 files a stopped write or removal left in FOLDER;
  // FOLDER/.x.tmp.ab12cd is a symbolic link, not a file of the app's own:
  // left as it is" (paths escaped as lines escape them).
  std::string line(const std::string& shownFolder) const;
};

// The entry a leftover of this process's own acts was made for: an atomic
// write's temporary (".NAME.tmp.XXXXXX") or a checked removal's hidden name
// (".NAME.removing.TOKEN"), also one inside another (the hidden name of a
// temporary being removed). Answers NAME, or nullopt for any other name.
// Where such a name would pass the folder's limit on a name's length, it is
// made of NAME shortened, "START~DIGEST" (NAME's start and a digest of the
// whole): that is what is answered then, and isLeftoverFor() tells whose.
std::optional<std::string> leftoverOf(const std::string& entry);

// Whether `leftFor`, what leftoverOf() answers for an entry, is the entry
// `name`: `name` itself, or `name` shortened (its start and its digest). A
// component that takes away only the leftovers of names it knows asks this
// of each, so a long name's leftovers are its own and no other's.
bool isLeftoverFor(const std::string& leftFor, const std::string& name);

// For kill tests: with MORVI_TEST_KILL_AT set to WINDOW, WINDOW:PART or
// WINDOW:PART:N in the environment, the process kills itself (SIGKILL) in
// that window of an own-file act ("atomic-write": after the temporary is
// written and synced, before its rename into place; "removal": after a
// checked removal's rename to its hidden name, before the unlink), at the
// N-th such act (1-based; every one when N is absent) whose entry's name
// holds PART. Unset, it costs one look at the environment.
void killHereForTests(const char* window, const std::string& name);

// Moves what stands at `name` in the open folder `folder` (whatever it is,
// a link itself, not its target) aside in the same folder, so a component
// can make its own there: to "<name>.moved-aside" when that is free, else
// to "<name>.moved-aside-N", N one past the highest the folder holds (a
// random token in N's place when others keep taking it). Nothing already
// there is ever replaced, and no count runs out. Answers `path` (what
// errors name) with the suffix it took.
std::optional<std::string> moveAsideAt(int folder, const std::string& name, const std::string& path,
                                       ErrorPtr* error = nullptr);

// Writes `bytes` to the entry `name` of the open folder `folder` at once:
// a new file is made there (exclusively, never one already there), synced
// and renamed into place there, but only where `name` is absent or a file
// of our own: a link, FIFO or hard-linked file there fails and stays.
bool writeOwnFileAtomicallyAt(int folder, const std::string& name, const std::string& path,
                              std::string_view bytes, ErrorPtr* error = nullptr,
                              unsigned mode = 0600);

// Removes the file of our own `name` in the open folder `folder`: the entry
// is first renamed to a hidden name of its own there and looked at under
// it, so what is removed is what was looked at; where the folder has no
// room for that name (a full disk, a name too long for even its shortened
// hidden form: see leftoverOf()), the entry is looked at where it stands
// and removed there. Anything else (a link, a FIFO, a file with another
// name, a folder) is never removed and fails with its kind: it is put back
// at `name` (Leave) or moved aside as moveAside() moves it (MoveAside, or
// when something else took `name` meanwhile), and `movedTo` tells where it
// went ("" when it is at `name`). Nothing there fails with ENOENT. A look
// or an unlink that fails under the hidden name (an I/O error, no memory)
// fails and leaves the entry there, for a later start's take-away.
bool removeOwnFileAt(int folder, const std::string& name, const std::string& path,
                     NotOursThere notOursThere, std::string* movedTo = nullptr,
                     ErrorPtr* error = nullptr);

// The one line that says an entry which is not the app's own was moved
// aside, for a component to print after its prefix: "ENTRY is KIND, not
// WHAT: moved aside to MOVED-TO", paths escaped as lines escape them.
std::string movedAsideLine(const std::string& entry, const std::string& kind,
                           const std::string& movedTo,
                           const std::string& what = "a file of the app's own");
// The same line when the entry could not be moved: "ENTRY is KIND, not
// WHAT, and cannot be moved aside: REASON; it is left as it is" (REASON as
// an error describes it, escaped here).
std::string notMovedAsideLine(const std::string& entry, const std::string& kind,
                              const std::string& reason,
                              const std::string& what = "a file of the app's own");

// ---- The path forms: open the held parent and act relative to it ----

// The path forms walk from a root: the deepest of the folders registered
// here that a path lies below. The container's root (os::Container) is
// registered as it is chosen; a component registers a folder the user
// names for its data (on the command line, in its settings). A root is
// opened as it is given (the user may reach it through links); every
// folder below it is entered from its parent's descriptor without following
// a link. A path below no root is a folder the caller chose whole: its
// folder is opened as given, and only its last component is guarded.
void addOwnRoot(const std::string& path);

// Holds the folder `path` (open at `fd`, entered as the path forms enter
// it; a duplicate is kept) from its claim: from now on every path form
// that reaches `path` or a path below it starts at this very folder,
// whatever `path` names later (a link, another folder put in its place).
// A held folder that is removed is let go at the next walk, and the walk
// starts above it. The container holds its root and its folders so.
void holdOwnFolder(const std::string& path, int fd);
// The folder held for `path` itself, opened anew (a description of its
// own, the caller closes it); -1 when none is held, or with errno when
// the one held cannot be opened anew now (too many open files).
int openHeldOwnFolder(const std::string& path);
// Lets go of every folder held at or below `path`.
void forgetHeldOwnFolders(const std::string& path);

// What stands at `path` itself (a link not followed) when it is not a file
// of our own: "" for a regular file with a single link, otherwise its kind
// as above; absent when nothing is there, failed when it cannot be looked
// at.
Found<FileKind> ownFileKind(const std::string& path);

// What stands at the entry `name` (one path component) of the folder open
// at `folder`, its link not followed, as lstat tells it: here with what
// the look found (whatever it is), absent, or failed (the look itself:
// no memory, an I/O error). Errors name `shownPath`.
Found<struct stat> lookAt(int folder, const std::string& name, const std::string& shownPath);

// The bytes of the file of our own at `path`, read within `maxBytes`: a
// bigger file is not read (its size is its kind in the error).
Found<Data> readOwnFile(const std::string& path, uint64_t maxBytes);

// Path form of writeOwnFileAtomicallyAt().
bool writeOwnFileAtomically(const std::string& path, std::string_view bytes,
                            ErrorPtr* error = nullptr, unsigned mode = 0600);

// Path form of moveAsideAt().
std::optional<std::string> moveAside(const std::string& path, ErrorPtr* error = nullptr);

// Path form of removeOwnFileAt().
bool removeOwnFile(const std::string& path, NotOursThere notOursThere,
                   std::string* movedTo = nullptr, ErrorPtr* error = nullptr);

// Folders of our own.
class OwnFolder {
 public:
  // Makes every folder of `path` below `root` that is absent (mode
  // `createMode`, the user's alone by default) and checks every one that
  // is there, step by step through descriptors, never following a link:
  // fails at the first step that is not a folder, with its path and kind.
  // `root` itself is the caller's (the container or a folder the user
  // chose) and may be reached through links; a `root` below the
  // container's root is not one: the walk starts at the container's root
  // and enters `root` too without following a link (folders made on the
  // way to it the user's alone). `path` must lie under `root`.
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
  // Whether `path` itself is a folder (a link there not followed): here
  // (true) when it is; absent; not ours (anything else there, its kind);
  // failed when it cannot be looked at now.
  static Found<bool> check(const std::string& path);

  using Entry = OwnEntry;
  // The entries of the folder `path` (itself not followed), names sorted,
  // hidden names included, without "." and "..".
  static Found<std::vector<Entry>> list(const std::string& path);
};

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

// ---- Reading errors and kinds ----

// What `st` (from lstat or fstat) is when it is not a file of our own, as
// the kinds above; "" for a regular file with a single link.
FileKind ownFileKindOf(const struct stat& st);

// The path an error from here or os::FileManager names ("" when none).
std::string filePath(const ErrorPtr& error);
// The POSIX error code of an error from here or os::FileManager (0 when none).
int posixCode(const ErrorPtr& error);
// The kind under kFileKindErrorKey ("" when none).
FileKind fileKind(const ErrorPtr& error);

// ---- In a signal handler ----

// For a crash handler, where only async-signal-safe calls may run: the
// guards of the forms above on a held folder's descriptor and a C string
// name, with direct system calls only and nothing allocated. Each answers
// as the system call does (-1 and errno on failure). An entry that is not
// ours is never followed, waited on, written, truncated, replaced or
// removed: it fails with errno ELOOP (a link), EMLINK (a file with more
// links), EISDIR (a folder) or EINVAL (a FIFO, a socket, a device), as
// openOwnDescriptor() says it, and stays as it is.

// openat(`folder`, `name`, `flags`, `mode`) for a file of our own: opened
// without following a link and without waiting on a FIFO, then checked
// through its descriptor to be a regular file with a single link; only
// then is it emptied (O_TRUNC) and made to block again (unless `flags`
// asked for O_NONBLOCK). Always O_CLOEXEC.
int openOwnAtSignalSafe(int folder, const char* name, int flags, unsigned mode);
// The folder open at `folder` opened anew (O_CLOEXEC): a description of its
// own, so the caller's hold on `folder` (and any lock on it) may end.
int reopenFolderSignalSafe(int folder);
// Removes the entry `name` of `folder` when it is a file of our own (looked
// at first, its link not followed); nothing there fails with ENOENT.
int removeOwnAtSignalSafe(int folder, const char* name);
// Moves the file of our own `fromName` of `from` to `toName` in `to`,
// replacing only a file of our own there: anything else at either name
// fails and stays.
int renameOwnAtSignalSafe(int from, const char* fromName, int to, const char* toName);

}  // namespace os
