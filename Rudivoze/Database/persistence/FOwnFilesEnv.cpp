#include "Rudivoze/Database/persistence/FOwnFilesEnv.h"

#include <dirent.h>
#include <fcntl.h>
#include <leveldb/env.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "Rudivoze/Database/persistence/FFolderLocks.h"
#include "os/foundation/OwnFile.h"

namespace fownfilesenv {

namespace {

using leveldb::Slice;
using leveldb::Status;

constexpr size_t kWriteBuffer = 65536;

// LevelDB's own environment tells a missing file from other failures.
Status systemError(const std::string& context, int err) {
  if (err == ENOENT) return Status::NotFound(context, std::strerror(err));
  return Status::IOError(context, std::strerror(err));
}

std::string folderOf(const std::string& fname) {
  const size_t slash = fname.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return fname.substr(0, slash);
}

// The names LevelDB's own lock table holds in this process, for a folder
// no cache holds: a second lock of the same file is refused, as LevelDB
// refuses it.
std::mutex& lockedMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::set<std::string>& lockedNames() {
  static auto* names = new std::set<std::string>;
  return *names;
}

class OwnSequentialFile : public leveldb::SequentialFile {
 public:
  OwnSequentialFile(int fd, std::string fname) : fd_(fd), fname_(std::move(fname)) {}
  ~OwnSequentialFile() override { ::close(fd_); }
  Status Read(size_t n, Slice* result, char* scratch) override {
    for (;;) {
      const ssize_t r = ::read(fd_, scratch, n);
      if (r < 0) {
        if (errno == EINTR) continue;
        *result = Slice(scratch, 0);
        return systemError(fname_, errno);
      }
      *result = Slice(scratch, static_cast<size_t>(r));
      return Status::OK();
    }
  }
  Status Skip(uint64_t n) override {
    if (::lseek(fd_, static_cast<off_t>(n), SEEK_CUR) == static_cast<off_t>(-1))
      return systemError(fname_, errno);
    return Status::OK();
  }

 private:
  const int fd_;
  const std::string fname_;
};

class OwnRandomAccessFile : public leveldb::RandomAccessFile {
 public:
  OwnRandomAccessFile(int fd, std::string fname) : fd_(fd), fname_(std::move(fname)) {}
  ~OwnRandomAccessFile() override { ::close(fd_); }
  Status Read(uint64_t offset, size_t n, Slice* result, char* scratch) const override {
    for (;;) {
      const ssize_t r = ::pread(fd_, scratch, n, static_cast<off_t>(offset));
      if (r < 0) {
        if (errno == EINTR) continue;
        *result = Slice(scratch, 0);
        return systemError(fname_, errno);
      }
      *result = Slice(scratch, static_cast<size_t>(r));
      return Status::OK();
    }
  }

 private:
  const int fd_;
  const std::string fname_;
};

class OwnWritableFile : public leveldb::WritableFile {
 public:
  OwnWritableFile(int fd, std::string fname, std::function<Status()> syncFolder)
      : fd_(fd), fname_(std::move(fname)), syncFolder_(std::move(syncFolder)) {}
  ~OwnWritableFile() override {
    if (fd_ >= 0) Close();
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
    if (fd_ >= 0 && ::close(fd_) != 0 && s.ok()) s = systemError(fname_, errno);
    fd_ = -1;
    return s;
  }
  Status Flush() override { return FlushBuffer(); }
  Status Sync() override {
    // A new MANIFEST is named in the folder before CURRENT points to it.
    if (syncFolder_) {
      Status s = syncFolder_();
      if (!s.ok()) return s;
    }
    Status s = FlushBuffer();
    if (!s.ok()) return s;
    if (::fdatasync(fd_) != 0) return systemError(fname_, errno);
    return Status::OK();
  }

 private:
  Status FlushBuffer() {
    Status s = WriteAll(buffer_.data(), buffer_.size());
    buffer_.clear();
    return s;
  }
  Status WriteAll(const char* p, size_t left) {
    while (left > 0) {
      const ssize_t w = ::write(fd_, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return systemError(fname_, errno);
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
    return Status::OK();
  }

  int fd_;
  const std::string fname_;
  const std::function<Status()> syncFolder_;
  std::string buffer_;
};

// LevelDB's info log (when no sink takes its lines), in a file of our own.
class OwnLogger : public leveldb::Logger {
 public:
  explicit OwnLogger(int fd) : fd_(fd) {}
  ~OwnLogger() override { ::close(fd_); }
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
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      const ssize_t w = ::write(fd_, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      p += w;
      left -= static_cast<size_t>(w);
    }
  }

 private:
  const int fd_;
  std::mutex mu_;
};

// The lock of a folder whose LOCK the cache holds itself.
class HeldFolderLock : public leveldb::FileLock {};

// A lock taken here, as LevelDB takes its own.
class OwnFileLock : public leveldb::FileLock {
 public:
  OwnFileLock(int fd, std::string fname) : fd(fd), fname(std::move(fname)) {}
  const int fd;
  const std::string fname;
};

class OwnFilesEnv : public leveldb::EnvWrapper {
 public:
  explicit OwnFilesEnv(RefusalSink refused)
      : leveldb::EnvWrapper(leveldb::Env::Default()), refused_(std::move(refused)) {}

  Status NewSequentialFile(const std::string& fname, leveldb::SequentialFile** result) override {
    *result = nullptr;
    int fd = -1;
    Status s = openOwn(fname, os::OwnFile::Access::Read, "read", &fd);
    if (s.ok()) *result = new OwnSequentialFile(fd, fname);
    return s;
  }

  Status NewRandomAccessFile(const std::string& fname,
                             leveldb::RandomAccessFile** result) override {
    *result = nullptr;
    int fd = -1;
    Status s = openOwn(fname, os::OwnFile::Access::Read, "read", &fd);
    if (s.ok()) *result = new OwnRandomAccessFile(fd, fname);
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
  // would make its own over it).
  bool FileExists(const std::string& fname) override {
    struct stat st {};
    return ::lstat(fname.c_str(), &st) == 0;
  }

  Status GetChildren(const std::string& dir, std::vector<std::string>* result) override {
    result->clear();
    os::ErrorPtr error;
    const std::optional<std::vector<os::OwnFolder::Entry>> entries =
        os::OwnFolder::list(dir, &error);
    if (!entries) return failure(dir, error, "listing", /*folder=*/true);
    for (const os::OwnFolder::Entry& entry : *entries) result->push_back(entry.name);
    return Status::OK();
  }

  Status RemoveFile(const std::string& fname) override {
    Status s = checkOwn(fname, "removal");
    if (!s.ok()) return s;
    if (::unlink(fname.c_str()) != 0) return systemError(fname, errno);
    return Status::OK();
  }
  Status DeleteFile(const std::string& fname) override { return RemoveFile(fname); }

  Status GetFileSize(const std::string& fname, uint64_t* size) override {
    *size = 0;
    Status s = checkOwn(fname, "look");
    if (!s.ok()) return s;
    struct stat st {};
    if (::lstat(fname.c_str(), &st) != 0) return systemError(fname, errno);
    *size = static_cast<uint64_t>(st.st_size);
    return Status::OK();
  }

  // Only a file of our own is renamed, and only over nothing or a file of
  // our own: CURRENT's new text never replaces a link or what it leads to.
  Status RenameFile(const std::string& src, const std::string& target) override {
    Status s = checkOwn(src, "rename");
    if (!s.ok()) return s;
    s = checkFolder(folderOf(target), "rename");
    if (!s.ok()) return s;
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) {
      s = checkOwn(target, "rename");
      if (!s.ok()) return s;
    }
    if (::rename(src.c_str(), target.c_str()) != 0) return systemError(src, errno);
    return Status::OK();
  }

  Status LockFile(const std::string& fname, leveldb::FileLock** lock) override {
    *lock = nullptr;
    os::ErrorPtr error;
    const std::optional<std::string> kind = os::ownFileKind(fname, &error);
    if (kind && !kind->empty()) return refuse(fname, *kind, "lock");
    // The cache holds the folder itself: LevelDB's own per-process lock
    // there would conflict with it, and closing the database would let go
    // of it while the cache still uses the folder.
    if (kind && ffolderlocks::isLockedHere(fname)) {
      *lock = new HeldFolderLock;
      return Status::OK();
    }
    int fd = -1;
    Status s = openOwn(fname, os::OwnFile::Access::Create, "lock", &fd);
    if (!s.ok()) return s;
    {
      std::lock_guard<std::mutex> g(lockedMutex());
      if (!lockedNames().insert(fname).second) {
        ::close(fd);
        return Status::IOError("lock " + fname, "already held by process");
      }
    }
    struct flock request {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &request) != 0) {
      const int err = errno;
      ::close(fd);
      std::lock_guard<std::mutex> g(lockedMutex());
      lockedNames().erase(fname);
      return systemError("lock " + fname, err);
    }
    *lock = new OwnFileLock(fd, fname);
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
    if (::fcntl(own->fd, F_SETLK, &request) != 0) s = systemError("unlock " + own->fname, errno);
    ::close(own->fd);
    {
      std::lock_guard<std::mutex> g(lockedMutex());
      lockedNames().erase(own->fname);
    }
    delete own;
    return s;
  }

  Status NewLogger(const std::string& fname, leveldb::Logger** result) override {
    *result = nullptr;
    int fd = -1;
    Status s = openOwn(fname, os::OwnFile::Access::Truncate, "info log", &fd);
    if (!s.ok()) return s;
    // Every line at the end, as LevelDB appends its own.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_APPEND);
    *result = new OwnLogger(fd);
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

  // An error of OwnFile: a refusal when it names a kind.
  Status failure(const std::string& path, const os::ErrorPtr& error, const char* what,
                 bool folder = false) {
    const std::string kind = os::fileKind(error);
    const std::string at = os::filePath(error).empty() ? path : os::filePath(error);
    if (!kind.empty()) return refuse(at, kind, what, folder ? "a folder" : "a file");
    const int err = os::posixCode(error);
    if (err != 0) return systemError(at, err);
    return Status::IOError(at, error ? error->localizedDescription() : "unknown error");
  }

  Status checkFolder(const std::string& folder, const char* what) {
    os::ErrorPtr error;
    if (os::OwnFolder::check(folder, &error)) return Status::OK();
    return failure(folder, error, what, /*folder=*/true);
  }

  // What stands at `fname` (not followed) is a file of our own, in a
  // folder of our own.
  Status checkOwn(const std::string& fname, const char* what) {
    Status s = checkFolder(folderOf(fname), what);
    if (!s.ok()) return s;
    os::ErrorPtr error;
    const std::optional<std::string> kind = os::ownFileKind(fname, &error);
    if (!kind) return failure(fname, error, what);
    if (!kind->empty()) return refuse(fname, *kind, what);
    return Status::OK();
  }

  // Opens `fname` as a file of our own: its folder not followed, the file
  // not followed, never waiting on a writer; a regular file with one link.
  Status openOwn(const std::string& fname, os::OwnFile::Access access, const char* what, int* fd) {
    Status s = checkFolder(folderOf(fname), what);
    if (!s.ok()) return s;
    os::ErrorPtr error;
    std::optional<os::OwnFile> file = os::OwnFile::open(fname, access, &error, 0644);
    if (!file) return failure(fname, error, what);
    *fd = file->release();
    return Status::OK();
  }

  Status newWritable(const std::string& fname, os::OwnFile::Access access,
                     leveldb::WritableFile** result) {
    *result = nullptr;
    int fd = -1;
    Status s = openOwn(fname, access, "write", &fd);
    if (!s.ok()) return s;
    std::function<Status()> syncFolder;
    const std::string base = fname.substr(fname.rfind('/') + 1);
    if (base.rfind("MANIFEST", 0) == 0) {
      const std::string folder = folderOf(fname);
      syncFolder = [folder] {
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir < 0) return systemError(folder, errno);
        Status synced;
        if (::fsync(dir) != 0) synced = systemError(folder, errno);
        ::close(dir);
        return synced;
      };
    }
    *result = new OwnWritableFile(fd, fname, std::move(syncFolder));
    return Status::OK();
  }

  const RefusalSink refused_;
};

}  // namespace

std::unique_ptr<leveldb::Env> make(RefusalSink refused) {
  return std::make_unique<OwnFilesEnv>(std::move(refused));
}

}  // namespace fownfilesenv
