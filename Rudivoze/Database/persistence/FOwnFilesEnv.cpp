#include "Rudivoze/Database/persistence/FOwnFilesEnv.h"

#include <fcntl.h>
#include <leveldb/env.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "Rudivoze/Database/persistence/FFolderLocks.h"
#include "os/foundation/OwnFile.h"
#include "os/foundation/SystemCalls.h"

namespace fownfilesenv {

namespace {

using leveldb::Slice;
using leveldb::Status;

constexpr size_t kWriteBuffer = 65536;
// The most of a file LevelDB is given to read: its logs and tables are a
// few megabytes, its MANIFEST is written anew at each open.
constexpr uint64_t kReadBound = 256ull << 20;

// The opens of a new file, each after what stood at its name went aside,
// before an entry found there at the open is refused.
constexpr int kNewFileTries = 3;

std::atomic<BeforeNewFileOpen> beforeNewFileOpen{nullptr};

// LevelDB's own environment tells a missing file from other failures.
Status systemError(const std::string& context, int err) {
  if (err == ENOENT) return Status::NotFound(context, std::strerror(err));
  return Status::IOError(context, std::strerror(err));
}

// An error of OwnFile as LevelDB's status, when it names no kind.
Status statusOf(const std::string& path, const os::ErrorPtr& error) {
  const int err = os::posixCode(error);
  if (err != 0) return systemError(path, err);
  return Status::IOError(path, error ? error->localizedDescription() : "unknown error");
}

std::string join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// The one read: up to `n` bytes at `offset` (at the file's offset when
// negative), a read the system breaks off made again (os::sys).
Status readSome(const os::OwnFile& file, char* scratch, size_t n, off_t offset, size_t* got) {
  const ssize_t r = offset < 0 ? os::sys::read(file.fd(), scratch, n)
                               : os::sys::pread(file.fd(), scratch, n, offset);
  if (r < 0) {
    *got = 0;
    return systemError(file.path(), errno);
  }
  *got = static_cast<size_t>(r);
  return Status::OK();
}

// A folder reached from the folder the cache holds (FFolderLocks), held
// open, with the name of one entry of it.
struct Place {
  std::optional<os::HeldFolder> held;
  std::string folder;
  std::string name;
  int dir() const { return held ? held->fd() : -1; }
  std::string path() const { return join(folder, name); }
};

class OwnSequentialFile : public leveldb::SequentialFile {
 public:
  OwnSequentialFile(os::OwnFile file, uint64_t size) : file_(std::move(file)), left_(size) {}
  Status Read(size_t n, Slice* result, char* scratch) override {
    // Never more than the file held when it was opened.
    size_t got = 0;
    Status s =
        readSome(file_, scratch, static_cast<size_t>(std::min<uint64_t>(n, left_)), -1, &got);
    left_ -= got;
    *result = Slice(scratch, got);
    return s;
  }
  Status Skip(uint64_t n) override {
    if (::lseek(file_.fd(), static_cast<off_t>(n), SEEK_CUR) == static_cast<off_t>(-1))
      return systemError(file_.path(), errno);
    left_ -= std::min(n, left_);
    return Status::OK();
  }

 private:
  const os::OwnFile file_;
  uint64_t left_;
};

class OwnRandomAccessFile : public leveldb::RandomAccessFile {
 public:
  OwnRandomAccessFile(os::OwnFile file, uint64_t size) : file_(std::move(file)), size_(size) {}
  Status Read(uint64_t offset, size_t n, Slice* result, char* scratch) const override {
    const uint64_t left = offset < size_ ? size_ - offset : 0;
    size_t got = 0;
    Status s = readSome(file_, scratch, static_cast<size_t>(std::min<uint64_t>(n, left)),
                        static_cast<off_t>(offset), &got);
    *result = Slice(scratch, got);
    return s;
  }

 private:
  const os::OwnFile file_;
  const uint64_t size_;
};

class OwnWritableFile : public leveldb::WritableFile {
 public:
  // `folder`, when not -1, is synced before the file's first sync (the
  // folder's descriptor is the file's to close).
  OwnWritableFile(os::OwnFile file, int folder) : file_(std::move(file)), folder_(folder) {}
  ~OwnWritableFile() override {
    if (!closed_) Close();
    if (folder_ >= 0) ::close(folder_);
  }
  Status Append(const Slice& data) override {
    const char* p = data.data();
    size_t left = data.size();
    const size_t room = std::min(left, kWriteBuffer - buffer_.size());
    buffer_.append(p, room);
    p += room;
    left -= room;
    if (left == 0) return Status::OK();
    Status s = FlushBuffer();
    if (!s.ok()) return s;
    // Small writes wait in the buffer; large ones go at once.
    if (left < kWriteBuffer) {
      buffer_.append(p, left);
      return Status::OK();
    }
    return WriteAll(p, left);
  }
  Status Close() override {
    Status s = FlushBuffer();
    closed_ = true;
    return s;
  }
  Status Flush() override { return FlushBuffer(); }
  Status Sync() override {
    // A new MANIFEST is named in the folder before CURRENT points to it.
    if (folder_ >= 0 && os::sys::fsync(folder_) != 0) return systemError(file_.path(), errno);
    Status s = FlushBuffer();
    if (!s.ok()) return s;
    if (os::sys::fdatasync(file_.fd()) != 0) return systemError(file_.path(), errno);
    return Status::OK();
  }

 private:
  Status FlushBuffer() {
    Status s = WriteAll(buffer_.data(), buffer_.size());
    buffer_.clear();
    return s;
  }
  Status WriteAll(const char* p, size_t size) {
    if (closed_) return Status::IOError(file_.path(), "closed");
    os::ErrorPtr error;
    if (size > 0 && !file_.write(p, size, &error)) return statusOf(file_.path(), error);
    return Status::OK();
  }

  os::OwnFile file_;
  const int folder_;
  bool closed_ = false;
  std::string buffer_;
};

// LevelDB's info log (when no sink takes its lines), in a file of our own.
class OwnLogger : public leveldb::Logger {
 public:
  explicit OwnLogger(os::OwnFile file) : file_(std::move(file)) {}
  void Logv(const char* format, std::va_list ap) override {
    struct timeval now {};
    ::gettimeofday(&now, nullptr);
    struct tm t {};
    ::localtime_r(&now.tv_sec, &t);
    char head[64];
    std::snprintf(head, sizeof head, "%04d/%02d/%02d-%02d:%02d:%02d.%06ld ", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                  static_cast<long>(now.tv_usec));
    std::va_list copy;
    va_copy(copy, ap);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) return;
    std::string line(head);
    const size_t at = line.size();
    line.resize(at + static_cast<size_t>(n) + 1);
    std::vsnprintf(line.data() + at, static_cast<size_t>(n) + 1, format, ap);
    line.resize(at + static_cast<size_t>(n));
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    std::lock_guard<std::mutex> g(mu_);
    file_.write(line);
  }

 private:
  os::OwnFile file_;
  std::mutex mu_;
};

// The lock of a folder whose LOCK the cache holds itself.
class HeldFolderLock : public leveldb::FileLock {};

// A lock taken here, as LevelDB takes its own.
class OwnFileLock : public leveldb::FileLock {
 public:
  OwnFileLock(os::OwnFile file, std::string fname)
      : file(std::move(file)), fname(std::move(fname)) {}
  os::OwnFile file;
  const std::string fname;
};

class OwnFilesEnv : public leveldb::EnvWrapper {
 public:
  explicit OwnFilesEnv(RefusalSink refused)
      : leveldb::EnvWrapper(leveldb::Env::Default()), refused_(std::move(refused)) {}

  Status NewSequentialFile(const std::string& fname, leveldb::SequentialFile** result) override {
    *result = nullptr;
    std::optional<os::OwnFile> file;
    uint64_t size = 0;
    Status s = openToRead(fname, &file, &size);
    if (s.ok()) *result = new OwnSequentialFile(std::move(*file), size);
    return s;
  }

  Status NewRandomAccessFile(const std::string& fname,
                             leveldb::RandomAccessFile** result) override {
    *result = nullptr;
    std::optional<os::OwnFile> file;
    uint64_t size = 0;
    Status s = openToRead(fname, &file, &size);
    if (s.ok()) *result = new OwnRandomAccessFile(std::move(*file), size);
    return s;
  }

  Status NewWritableFile(const std::string& fname, leveldb::WritableFile** result) override {
    return newWritable(fname, os::OwnFile::Access::Truncate, result);
  }

  Status NewAppendableFile(const std::string& fname, leveldb::WritableFile** result) override {
    return newWritable(fname, os::OwnFile::Access::Append, result);
  }

  // Whether anything stands there, a link not followed: what is there and
  // not ours is refused when it is opened, never taken for absent (LevelDB
  // would make its own over it). Only a look that finds nothing answers
  // false: one the system failed (an I/O error, no memory) says nothing of
  // the file, and LevelDB, told it is absent, would start a new database
  // over the one there. The read that follows meets the file, or answers
  // the failed look (noteFailedLook()).
  bool FileExists(const std::string& fname) override {
    Place place;
    os::FileKind kind;
    Status s = placeOf(fname, "look", &place);
    if (s.ok()) s = look(place, &kind);
    if (s.ok()) {
      forgetFailedLook(fname);
      return true;
    }
    if (s.IsNotFound()) return false;
    noteFailedLook(fname, s);
    return true;
  }

  // The names in the folder, whole or not at all: a listing the system
  // broke off (an I/O error, no memory) fails naming the folder and the
  // system's reason, and is never answered as a shorter one (LevelDB would
  // take a table left out for missing, and a log left out for none to
  // recover).
  Status GetChildren(const std::string& dir, std::vector<std::string>* result) override {
    result->clear();
    os::ErrorPtr error;
    const std::optional<os::HeldFolder> folder = ffolderlocks::folder(dir, &error);
    if (!folder) return folderFailure(dir, error, "listing");
    const os::Found<std::vector<os::OwnEntry>> entries = folder->list();
    if (!entries.isHere()) return statusOf(dir, entries.error());
    for (const os::OwnEntry& entry : *entries) result->push_back(entry.name);
    return Status::OK();
  }

  Status RemoveFile(const std::string& fname) override {
    Place place;
    Status s = placeOf(fname, "removal", &place);
    if (!s.ok()) return s;
    // LevelDB removes every entry with a name of its own that it no longer
    // needs: one that is not ours goes aside once, instead of being
    // refused again at each later removal.
    os::FileKind kind;
    s = look(place, &kind);
    if (!s.ok()) return s;
    if (!kind.isOwnFile())
      return setAside(place, "removal", "which LevelDB was about to remove as no longer needed");
    if (os::sys::unlinkat(place.dir(), place.name.c_str(), 0) != 0)
      return systemError(fname, errno);
    return Status::OK();
  }
  Status DeleteFile(const std::string& fname) override { return RemoveFile(fname); }

  Status CreateDir(const std::string& dirname) override {
    Place place;
    Status s = placeOf(dirname, "folder", &place);
    if (!s.ok()) return s;
    if (os::sys::mkdirat(place.dir(), place.name.c_str(), 0755) != 0)
      return systemError(dirname, errno);
    return Status::OK();
  }
  Status RemoveDir(const std::string& dirname) override {
    Place place;
    Status s = placeOf(dirname, "removal", &place);
    if (!s.ok()) return s;
    // A folder only (a link there is no folder, and stays).
    if (os::sys::unlinkat(place.dir(), place.name.c_str(), AT_REMOVEDIR) != 0)
      return systemError(dirname, errno);
    return Status::OK();
  }
  Status DeleteDir(const std::string& dirname) override { return RemoveDir(dirname); }

  Status GetFileSize(const std::string& fname, uint64_t* size) override {
    *size = 0;
    Place place;
    Status s = placeOf(fname, "look", &place);
    if (!s.ok()) return s;
    s = checkOwn(place, "look");
    if (!s.ok()) return s;
    const os::Found<uint64_t> bytes = place.held->sizeOf(place.name);
    if (!bytes.isHere()) return statusOf(fname, bytes.error());
    *size = *bytes;
    return Status::OK();
  }

  // Only a file of our own is renamed, and only over nothing or a file of
  // our own: CURRENT's new text never replaces a link or what it leads to.
  Status RenameFile(const std::string& src, const std::string& target) override {
    Place from;
    Status s = placeOf(src, "rename", &from);
    if (!s.ok()) return s;
    s = checkOwn(from, "rename");
    if (!s.ok()) return s;
    Place to;
    s = placeOf(target, "rename", &to);
    if (!s.ok()) return s;
    // Nothing there, or a file of our own; a look that failed is no
    // "nothing there".
    s = checkOwn(to, "rename");
    if (!s.ok() && !s.IsNotFound()) return s;
    if (os::sys::renameat(from.dir(), from.name.c_str(), to.dir(), to.name.c_str()) != 0)
      return systemError(src, errno);
    return Status::OK();
  }

  Status LockFile(const std::string& fname, leveldb::FileLock** lock) override {
    *lock = nullptr;
    Place place;
    Status s = placeOf(fname, "lock", &place);
    if (!s.ok()) return s;
    os::FileKind kind;
    s = look(place, &kind);
    if (!s.ok() && !s.IsNotFound()) return s;
    const bool there = s.ok();
    if (there && !kind.isOwnFile()) return refuse(fname, kind, "lock");
    // The cache holds the folder itself: LevelDB's own per-process lock
    // there would conflict with it, and closing the database would let go
    // of it while the cache still uses the folder.
    if (there && ffolderlocks::isLockedHere(place.dir(), place.name)) {
      *lock = new HeldFolderLock;
      return Status::OK();
    }
    std::optional<os::OwnFile> file;
    s = openIn(place, os::OwnFile::Access::Create, "lock", &file);
    if (!s.ok()) return s;
    if (!ffolderlocks::take(fname))
      return Status::IOError("lock " + fname, "already held by process");
    struct flock request {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    if (os::sys::lock(file->fd(), F_SETLK, &request) != 0) {
      const int err = errno;
      ffolderlocks::give(fname);
      return systemError("lock " + fname, err);
    }
    *lock = new OwnFileLock(std::move(*file), fname);
    return Status::OK();
  }

  Status UnlockFile(leveldb::FileLock* lock) override {
    if (auto* held = dynamic_cast<HeldFolderLock*>(lock)) {
      delete held;
      return Status::OK();
    }
    auto* own = dynamic_cast<OwnFileLock*>(lock);
    if (!own) return Status::InvalidArgument("not a lock of this environment");
    struct flock request {};
    request.l_type = F_UNLCK;
    request.l_whence = SEEK_SET;
    Status s;
    if (os::sys::lock(own->file.fd(), F_SETLK, &request) != 0)
      s = systemError("unlock " + own->fname, errno);
    ffolderlocks::give(own->fname);
    delete own;
    return s;
  }

  Status NewLogger(const std::string& fname, leveldb::Logger** result) override {
    *result = nullptr;
    Place place;
    Status s = placeOf(fname, "info log", &place);
    if (!s.ok()) return s;
    std::optional<os::OwnFile> file;
    s = openIn(place, os::OwnFile::Access::Truncate, "info log", &file);
    if (!s.ok()) return s;
    // Every line at the end, as LevelDB appends its own.
    const int flags = ::fcntl(file->fd(), F_GETFL);
    if (flags >= 0) ::fcntl(file->fd(), F_SETFL, flags | O_APPEND);
    *result = new OwnLogger(std::move(*file));
    return Status::OK();
  }

 private:
  Status refuse(const std::string& path, const std::string& kind, const char* what,
                const char* own = "a file") {
    const std::string text = kind + ", not " + own + " of the cache's own";
    if (refused_)
      refused_(std::string(kRefusedWord) + " " + what + " of " + path + ": it is " + text);
    return Status::IOError(path, text);
  }

  // A folder on the way that could not be entered: a link or anything
  // else there is refused by name (the step that is not a folder).
  Status folderFailure(const std::string& folder, const os::ErrorPtr& error, const char* what) {
    const os::FileKind kind = os::fileKind(error);
    if (!kind.empty()) {
      const std::string step = os::filePath(error);
      return refuse(step.empty() ? folder : step, kind, what, "a folder");
    }
    return statusOf(folder, error);
  }

  // The folder that holds `fname`, reached from the folder the cache holds.
  Status placeOf(const std::string& fname, const char* what, Place* place) {
    os::ErrorPtr error;
    place->held = ffolderlocks::parent(fname, &place->name, &error);
    const size_t slash = fname.rfind('/');
    place->folder = slash == std::string::npos ? "." : fname.substr(0, slash ? slash : 1);
    if (!place->held) return folderFailure(place->folder, error, what);
    return Status::OK();
  }

  // What stands at the place, a link not followed: NotFound when nothing
  // is there, an IO error naming the path and the system's reason when the
  // look itself failed (an I/O error, no memory).
  Status look(const Place& place, os::FileKind* kind) {
    const os::Found<os::FileKind> found = place.held->kindOf(place.name);
    if (!found.isHere()) return statusOf(place.path(), found.error());
    *kind = *found;
    return Status::OK();
  }

  // What stands at the place (not followed) is a file of our own.
  Status checkOwn(const Place& place, const char* what) {
    os::FileKind kind;
    Status s = look(place, &kind);
    if (!s.ok()) return s;
    if (!kind.isOwnFile()) return refuse(place.path(), kind, what);
    return Status::OK();
  }

  // A look at `fname` that FileExists() answered as "there" although it
  // failed: when the read that follows finds nothing, the failed look is
  // its answer, not the file's absence (one entry per database at most:
  // LevelDB asks only after CURRENT).
  void noteFailedLook(const std::string& fname, const Status& failed) {
    std::lock_guard<std::mutex> g(looksMu_);
    failedLooks_[fname] = failed.ToString();
  }
  void forgetFailedLook(const std::string& fname) {
    std::lock_guard<std::mutex> g(looksMu_);
    failedLooks_.erase(fname);
  }
  // The read of `fname` found nothing (`s`): the look that failed before
  // it, when there was one.
  Status afterFailedLook(const std::string& fname, Status s) {
    std::lock_guard<std::mutex> g(looksMu_);
    auto it = failedLooks_.find(fname);
    if (it == failedLooks_.end()) return s;
    s = Status::IOError(fname, "it could not be looked at before it was read (" + it->second +
                                   "), and the read found nothing there");
    failedLooks_.erase(it);
    return s;
  }

  Status openIn(const Place& place, os::OwnFile::Access access, const char* what,
                std::optional<os::OwnFile>* file) {
    std::string kind;
    Status s = tryOpen(place, access, file, &kind);
    if (!kind.empty()) return refuse(place.path(), kind, what);
    return s;
  }

  // The open alone: what stands there and is not ours is said in `kind`,
  // refused by the caller.
  Status tryOpen(const Place& place, os::OwnFile::Access access, std::optional<os::OwnFile>* file,
                 std::string* kind) {
    os::Found<os::OwnFile> opened =
        os::OwnFile::openAt(place.dir(), place.name, access, place.path(), 0644);
    if (opened.isHere()) {
      *file = std::move(opened).value();
      return Status::OK();
    }
    file->reset();
    *kind = opened.kind();
    return statusOf(place.path(), opened.error());
  }

  Status openToRead(const std::string& fname, std::optional<os::OwnFile>* file, uint64_t* size) {
    Place place;
    Status s = placeOf(fname, "read", &place);
    if (!s.ok()) return s;
    s = openIn(place, os::OwnFile::Access::Read, "read", file);
    if (s.IsNotFound()) return afterFailedLook(fname, s);
    if (!s.ok()) return s;
    forgetFailedLook(fname);
    os::ErrorPtr error;
    const std::optional<uint64_t> bytes = (*file)->size(&error);
    if (!bytes) return statusOf(fname, error);
    if (*bytes > kReadBound) {
      file->reset();
      return refuse(
          fname,
          "a file of " + std::to_string(*bytes) + " bytes, more than " + std::to_string(kReadBound),
          "read");
    }
    *size = *bytes;
    return Status::OK();
  }

  // LevelDB makes a new file only under a name it has not used: whatever
  // stands there (a link, a FIFO, a hard link planted since) is none of its
  // data, and goes aside once, in one line, so the database goes on.
  Status setAsideForNew(const Place& place) {
    return setAside(place, "write", "where LevelDB makes its next file");
  }

  // What stands at the place and is not ours is moved aside within the
  // folder, in one line that counts this database's entries set aside.
  Status setAside(const Place& place, const char* what, const char* which) {
    // Nothing there, or a file of our own: nothing to move. A look that
    // failed says neither.
    os::FileKind kind;
    Status s = look(place, &kind);
    if (s.IsNotFound()) return Status::OK();
    if (!s.ok()) return s;
    if (kind.isOwnFile()) return Status::OK();
    os::ErrorPtr moved;
    const std::optional<std::string> aside =
        os::moveAsideAt(place.dir(), place.name, place.path(), &moved);
    if (!aside) {
      const int err = os::posixCode(moved);
      return refuse(place.path(),
                    kind + " that could not be moved aside (" +
                        (err ? std::strerror(err) : std::string("unknown error")) + ")",
                    what);
    }
    const unsigned long count = ++setAside_;
    if (refused_)
      refused_(std::string(kSetAsideWord) + " " + place.path() + ", " + which + ": it is " + kind +
               ", not a file of the cache's own; moved it aside to " + *aside +
               ", left as it is (" + std::to_string(count) + (count == 1 ? " entry" : " entries") +
               " set aside by this database so far)");
    return Status::OK();
  }

  Status newWritable(const std::string& fname, os::OwnFile::Access access,
                     leveldb::WritableFile** result) {
    *result = nullptr;
    Place place;
    Status s = placeOf(fname, "write", &place);
    if (!s.ok()) return s;
    std::optional<os::OwnFile> file;
    if (access == os::OwnFile::Access::Truncate) {
      // An entry put at the name between the look and the open is no more
      // LevelDB's than one that stood there before: it goes aside too and
      // the open is made again, so that no write of LevelDB's fails for it.
      for (int tries = 1;; ++tries) {
        s = setAsideForNew(place);
        if (!s.ok()) return s;
        if (const BeforeNewFileOpen hook = beforeNewFileOpen.load())
          hook(place.dir(), place.name.c_str());
        std::string kind;
        s = tryOpen(place, access, &file, &kind);
        if (s.ok()) break;
        if (kind.empty()) return s;
        if (tries >= kNewFileTries) return refuse(place.path(), kind, "write");
      }
    } else {
      s = openIn(place, access, "write", &file);
      if (!s.ok()) return s;
    }
    int folder = -1;
    if (place.name.rfind("MANIFEST", 0) == 0) folder = ::fcntl(place.dir(), F_DUPFD_CLOEXEC, 0);
    *result = new OwnWritableFile(std::move(*file), folder);
    return Status::OK();
  }

  const RefusalSink refused_;
  std::atomic<unsigned long> setAside_{0};
  std::mutex looksMu_;
  std::map<std::string, std::string> failedLooks_;
};

}  // namespace

std::unique_ptr<leveldb::Env> make(RefusalSink refused) {
  return std::make_unique<OwnFilesEnv>(std::move(refused));
}

void setBeforeNewFileOpenForTesting(BeforeNewFileOpen hook) {
  beforeNewFileOpen.store(hook);
}

}  // namespace fownfilesenv
