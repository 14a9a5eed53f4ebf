/*
 * Carries out file and folder operations with POSIX calls and std::filesystem, and reports
 * failures as errors in the NSCocoaErrorDomain. An operation that takes an error slot empties it
 * first; a failure then goes through fail() or failNotRegular(), which build the error from the
 * errno value and the kind of operation. Atomic writes fill and sync a temporary file beside the
 * target before renaming it into place, then sync the folder. The two file readers differ in how
 * they open a path, but both hand the descriptor to readToEnd(), which closes it.
 */
#include "os/foundation/FileManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "os/foundation/Container.h"

namespace os {
namespace {

namespace fs = std::filesystem;

// The kind of operation matters because one errno maps to different codes: ENOENT is 260 for Read
// but 4 for Write and Remove.
enum class Op { Read, Write, Remove };

int64_t codeFor(Op op, int err) {
  switch (op) {
    case Op::Read:
      if (err == ENOENT || err == ENOTDIR) return 260;
      if (err == EACCES || err == EPERM) return 257;
      return 256;
    case Op::Write:
      if (err == ENOENT || err == ENOTDIR) return 4;
      if (err == EACCES || err == EPERM) return 513;
      if (err == EEXIST) return 516;
      if (err == ENOSPC || err == EDQUOT) return 640;
      if (err == EROFS) return 642;
      return 512;
    case Op::Remove:
      if (err == ENOENT || err == ENOTDIR) return 4;
      if (err == EACCES || err == EPERM) return 513;
      return 512;
  }
  return 512;
}

// Answers false in every case, so bool callers can return it directly; callers with an optional
// result call it and then return nullopt. A null error slot skips building the error.
bool fail(ErrorPtr* error, Op op, int err, const std::string& path, const char* what) {
  if (error) {
    *error = makeError(
        "NSCocoaErrorDomain", codeFor(op, err),
        Dictionary{{kFilePathErrorKey, Value(path)},
                   {kPOSIXErrorCodeKey, Value(int64_t{err})},
                   {kLocalizedDescriptionKey,
                    Value(std::string(what) + " \u201c" + path + "\u201d: " + strerror(err))}});
  }
  return false;
}

// Callers may reuse a slot that still holds an earlier failure; without this a success would look
// like that failure.
void clear(ErrorPtr* error) {
  if (error) *error = nullptr;
}

// write may take fewer bytes than offered, so the loop goes on from where it stopped. On failure
// errno is left for the caller to read.
bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string parentOf(const std::string& path) {
  fs::path p = fs::path(path).parent_path();
  // A bare name such as "a.txt" has an empty parent; "." makes it usable for opening and for
  // building the temporary name.
  return p.empty() ? "." : p.string();
}

// Drops the result on purpose of its callers' flow: by this point the rename has been done, and a
// failed folder sync does not turn it into a failure.
void fsyncDirectory(const std::string& dir) {
  FileManager::syncDirectory(dir);
}

bool writeBytesAtomically(const std::string& path, const uint8_t* p, size_t n, ErrorPtr* error,
                          std::optional<unsigned> mode) {
  clear(error);
  std::string dir = parentOf(path);
  // The temporary file sits in the target's own folder because rename cannot cross file systems.
  // "/d/a.txt" gives "/d/.a.txt.tmp.XXXXXX", whose six X's mkostemp overwrites, hence the
  // writable, NUL-terminated copy.
  std::string tmpl = dir + "/." + fs::path(path).filename().string() + ".tmp.XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail(error, Op::Write, errno, path, "Could not write");
  std::string tmp(name.data());
  int err = 0;
  // mkostemp makes the file 0600, and fchmod sets the wanted mode without the umask. The sync must
  // come before the rename, or a crash could leave the final name on a file whose bytes never
  // reached the disk.
  if (::fchmod(fd, static_cast<mode_t>(mode.value_or(0644))) != 0 || !writeAll(fd, p, n) ||
      ::fsync(fd) != 0) {
    err = errno;
  }
  // close can report a late write error; an earlier error is kept, as it is the first cause.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  // On any failure the temporary file goes away and whatever stood at path stays as it was.
  if (err != 0) {
    ::unlink(tmp.c_str());
    return fail(error, Op::Write, err, path, "Could not write");
  }
  // Syncing the file does not cover its name; the rename is recorded in the folder, which needs
  // its own sync.
  fsyncDirectory(dir);
  return true;
}

}  // namespace

bool FileManager::exists(const std::string& path) {
  struct stat st;
  // lstat looks at the entry itself, so a link whose target is gone still exists. Any failure,
  // such as a denied folder on the way, reads as false.
  return ::lstat(path.c_str(), &st) == 0;
}

bool FileManager::isDirectory(const std::string& path) {
  struct stat st;
  // stat follows links, so a link to a folder counts as a folder.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileManager::createDirectories(const std::string& path, ErrorPtr* error) {
  clear(error);
  if (Container::inRemovedTemporaryRoot(path)) {
    return fail(error, Op::Write, ENOENT, path, "Could not create folder");
  }
  std::error_code ec;
  fs::create_directories(path, ec);
  // The outcome is judged by what is there now, not by ec. If no folder is there and ec is clear,
  // ENOTDIR stands in as the reason.
  if (isDirectory(path)) return true;
  return fail(error, Op::Write, ec ? ec.value() : ENOTDIR, path, "Could not create folder");
}

bool FileManager::createPrivateDirectories(const std::string& path, ErrorPtr* error) {
  clear(error);
  if (Container::inRemovedTemporaryRoot(path)) {
    return fail(error, Op::Write, ENOENT, path, "Could not create folder");
  }
  if (isDirectory(path)) return true;
  // From the outermost missing folder inwards, each made 0700 by mkdir
  // itself (never made wider first and narrowed after).
  const fs::path whole = fs::path(path).lexically_normal();
  fs::path sofar;
  for (const auto& part : whole) {
    sofar /= part;
    // These parts are added to sofar but need no mkdir; an empty part is what a trailing slash
    // leaves. For "/a/b/" the folders tried are "/a" and "/a/b".
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(sofar.c_str(), 0700) == 0) continue;
    const int err = errno;
    // EEXIST is the normal answer for outer folders already there, or made by someone else
    // meanwhile. It is accepted only where the entry is a folder or a link to one; their modes are
    // left alone.
    if (err == EEXIST && isDirectory(sofar.string())) continue;
    return fail(error, Op::Write, err == EEXIST ? ENOTDIR : err, path, "Could not create folder");
  }
  if (isDirectory(path)) return true;
  return fail(error, Op::Write, ENOTDIR, path, "Could not create folder");
}

bool FileManager::remove(const std::string& path, ErrorPtr* error) {
  clear(error);
  // remove_all does not treat a missing path as an error, so absence is tested here. A link is
  // removed itself, not what it points to.
  if (!exists(path)) return fail(error, Op::Remove, ENOENT, path, "Could not remove");
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return fail(error, Op::Remove, ec.value(), path, "Could not remove");
  return true;
}

std::optional<std::vector<std::string>> FileManager::contentsOfDirectory(const std::string& path,
                                                                         ErrorPtr* error) {
  clear(error);
  DIR* dir = ::opendir(path.c_str());
  if (!dir) {
    fail(error, Op::Read, errno, path, "Could not list");
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir answers null both at the end and on failure, and only errno tells them apart, so it
    // must be zero before each call.
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (!e) {
      const int err = errno;
      if (err == EINTR) continue;  // it took nothing from the folder: read on
      if (err == 0) break;
      // A listing that fails is never a shorter one.
      ::closedir(dir);
      fail(error, Op::Read, err, path, "Could not list");
      return std::nullopt;
    }
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(dir);
  // readdir gives no particular order; sorting makes the result the same for the same names.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// What a file of `mode` is, in words; "" for a regular file.
const char* kindOf(mode_t mode) {
  if (S_ISREG(mode)) return "";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISSOCK(mode)) return "a socket";
  // With the kinds above ruled out, character and block devices remain.
  return "a device";
}

bool failNotRegular(ErrorPtr* error, const std::string& path, mode_t mode) {
  if (error) {
    const std::string kind = kindOf(mode);
    // All three values map to code 256 under Op::Read, so callers that need to tell the kinds
    // apart use the errno value or kFileKindErrorKey.
    const int err = S_ISDIR(mode) ? EISDIR : S_ISLNK(mode) ? ELOOP : EINVAL;
    *error = makeError("NSCocoaErrorDomain", codeFor(Op::Read, err),
                       Dictionary{{kFilePathErrorKey, Value(path)},
                                  {kPOSIXErrorCodeKey, Value(int64_t{err})},
                                  {kFileKindErrorKey, Value(kind)},
                                  {kLocalizedDescriptionKey,
                                   Value("Could not read \u201c" + path + "\u201d: it is " + kind +
                                         ", not a regular file")}});
  }
  return false;
}

// Reads what `fd` holds to its end and closes it.
std::optional<Data> readToEnd(int fd, const struct stat& st, const std::string& path,
                              ErrorPtr* error) {
  Data out;
  // The size is just a hint for the allocation: the file may grow or shrink meanwhile, and some
  // report 0 yet have content. The loop runs until read answers 0.
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may change errno.
      int err = errno;
      ::close(fd);
      fail(error, Op::Read, err, path, "Could not read");
      return std::nullopt;
    }
    if (r == 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  ::close(fd);
  return out;
}

}  // namespace

std::optional<Data> FileManager::readFile(const std::string& path, ErrorPtr* error) {
  clear(error);
  // Follows links, and on a FIFO waits for a writer; readRegularFile() is the reader that does
  // neither.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fail(error, Op::Read, errno, path, "Could not read");
    return std::nullopt;
  }
  struct stat st {};
  // Opening a folder for reading succeeds, so it is caught here before the first read.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    fail(error, Op::Read, EISDIR, path, "Could not read");
    return std::nullopt;
  }
  return readToEnd(fd, st, path, error);
}

bool FileManager::isRegularFile(const std::string& path, ErrorPtr* error) {
  clear(error);
  struct stat st;
  // lstat does not follow the last link, so a link to a regular file is refused as a link.
  if (::lstat(path.c_str(), &st) != 0) return fail(error, Op::Read, errno, path, "Could not read");
  if (!S_ISREG(st.st_mode)) return failNotRegular(error, path, st.st_mode);
  return true;
}

std::optional<Data> FileManager::readRegularFile(const std::string& path, ErrorPtr* error) {
  // Looked at first, so nothing but a regular file is ever opened; the
  // open itself follows no link and waits for no writer, and what it opened
  // is looked at again, in case the path changed in between.
  if (!isRegularFile(path, error)) return std::nullopt;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    struct stat st;
    // O_NOFOLLOW gives ELOOP when the last component has become a link, and the second lstat names
    // what is there. A loop among the folders on the way also gives ELOOP, but then lstat fails
    // too and the plain error is used.
    if (err == ELOOP && ::lstat(path.c_str(), &st) == 0) {
      failNotRegular(error, path, st.st_mode);
    } else {
      fail(error, Op::Read, err, path, "Could not read");
    }
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    fail(error, Op::Read, err, path, "Could not read");
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    failNotRegular(error, path, st.st_mode);
    return std::nullopt;
  }
  // O_NONBLOCK was needed for the open alone, so that a FIFO could not hold it up; it is taken off
  // before reading.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return readToEnd(fd, st, path, error);
}

// Without a mode the file ends up 0644 even when it replaces one with other permissions, since the
// new file takes the old one's place.
bool FileManager::writeAtomically(const std::string& path, const Data& bytes, ErrorPtr* error,
                                  std::optional<unsigned> mode) {
  return writeBytesAtomically(path, bytes.data(), bytes.size(), error, mode);
}

bool FileManager::writeAtomically(const std::string& path, std::string_view bytes, ErrorPtr* error,
                                  std::optional<unsigned> mode) {
  return writeBytesAtomically(path, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                              error, mode);
}

std::optional<uint64_t> FileManager::fileSize(const std::string& path, ErrorPtr* error) {
  clear(error);
  struct stat st;
  // Follows links, so the size is that of the target.
  if (::stat(path.c_str(), &st) != 0) {
    fail(error, Op::Read, errno, path, "Could not read attributes of");
    return std::nullopt;
  }
  return static_cast<uint64_t>(st.st_size);
}

std::optional<Date> FileManager::modificationDate(const std::string& path, ErrorPtr* error) {
  clear(error);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    fail(error, Op::Read, errno, path, "Could not read attributes of");
    return std::nullopt;
  }
  // A double near 1.7e9 seconds has steps of about a quarter of a microsecond, so the nanoseconds
  // are not kept exactly; compare such dates with that in mind.
  return Date{static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9};
}

bool FileManager::move(const std::string& from, const std::string& to, ErrorPtr* error) {
  clear(error);
  if (!exists(from)) return fail(error, Op::Remove, ENOENT, from, "Could not move");
  // Tested first because rename would silently replace an existing file.
  if (exists(to)) return fail(error, Op::Write, EEXIST, to, "Could not move onto");
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  // EXDEV means the two paths are on different file systems, the one failure that the copy below
  // can get round.
  if (errno != EXDEV) return fail(error, Op::Write, errno, to, "Could not move onto");
  // Across file systems: copy, then remove the original.
  std::error_code ec;
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    // Clears away what a failed copy left behind; the original has not been touched yet.
    fs::remove_all(to);
    return fail(error, Op::Write, ec.value(), to, "Could not move onto");
  }
  fs::remove_all(from, ec);
  return true;
}

bool FileManager::renameDurably(const std::string& from, const std::string& to, ErrorPtr* error) {
  clear(error);
  // Only a regular file is put in place: a link there is not followed and
  // a FIFO is neither waited on nor opened (an open wakes its writer).
  struct stat was {};
  // If lstat itself fails, control goes on to the open, which reports the reason.
  if (::lstat(from.c_str(), &was) == 0 && !S_ISREG(was.st_mode)) {
    return fail(error, Op::Write, S_ISLNK(was.st_mode) ? ELOOP : EINVAL, from, "Could not move");
  }
  // The flags repeat the check above in case the path changed since: no link is followed, no FIFO
  // is waited on, and a terminal does not become the controlling one.
  int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(error, Op::Write, errno, from, "Could not move");
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // st starts zeroed, so a mode of 0 means fstat failed and errno holds the reason; otherwise
    // the file is of the wrong kind.
    const int err = st.st_mode == 0 ? errno : EINVAL;
    ::close(fd);
    return fail(error, Op::Write, err, from, "Could not move");
  }
  // The contents must be on disk before the new name points to them, so a failed sync or close
  // prevents the rename.
  int err = ::fsync(fd) != 0 ? errno : 0;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(from.c_str(), to.c_str()) != 0) err = errno;
  if (err != 0) return fail(error, Op::Write, err, to, "Could not move onto");
  fsyncDirectory(parentOf(to));
  // A move between folders changes both. The target is synced first, so the new name is recorded
  // before the loss of the old one is.
  if (parentOf(from) != parentOf(to)) fsyncDirectory(parentOf(from));
  return true;
}

bool FileManager::syncDirectory(const std::string& path, ErrorPtr* error) {
  clear(error);
  // O_DIRECTORY makes the open fail with ENOTDIR on anything but a folder.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(error, Op::Write, errno, path, "Could not sync folder");
  int err = ::fsync(fd) != 0 ? errno : 0;
  ::close(fd);
  if (err != 0) return fail(error, Op::Write, err, path, "Could not sync folder");
  return true;
}

// An absolute b does not replace a, unlike with the / of std::filesystem: "/a" and "/b" give
// "/a/b", and so do "/a/" and "/b", where one slash is dropped.
std::string FileManager::join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  bool as = a.back() == '/', bs = b.front() == '/';
  if (as && bs) return a + b.substr(1);
  if (as || bs) return a + b;
  return a + "/" + b;
}

}  // namespace os
