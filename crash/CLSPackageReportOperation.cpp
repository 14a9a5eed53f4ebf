#include "crash/CLSPackageReportOperation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "crash/CLSConsoleLog.h"
#include "crash/CLSFile.h"
#include "crash/CLSFileManager.h"
#include "crash/CLSInternalReport.h"
#include "crash/CLSReportClaim.h"
#include "crash/CLSSDKLog.h"
#include "kit/FABMultipartMimeStreamEncoder.h"
#include "kit/FABOutputStream.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/OwnFile.h"

namespace {
// The package file: every write is checked whole, and the close is
// answered, so a refused byte anywhere marks the package as failed. The
// bytes go through the file manager.
class CLSPackageOutputStream : public FABOutputStream {
 public:
  CLSPackageOutputStream(std::shared_ptr<os::HeldFolder> folder, std::string name,
                         std::shared_ptr<CLSFileManager> fileManager)
      : folder_(std::move(folder)),
        name_(std::move(name)),
        path_(folder_->pathOf(name_)),
        fileManager_(std::move(fileManager)) {}
  ~CLSPackageOutputStream() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool open() override {
    if (fd_ >= 0) return true;
    // A new file under a fresh name, in the prepared folder held: nothing
    // that stands there is followed or truncated.
    os::ErrorPtr error;
    auto created = folder_->createFile(name_, &error, 0644);
    fd_ = created ? created->release() : -1;
    if (fd_ < 0) fail("cannot create", os::posixCode(error) != 0 ? os::posixCode(error) : EIO);
    return fd_ >= 0;
  }
  // Synced before it is closed: the package takes its name only once its
  // bytes are on the disk.
  void close() override {
    sync();
    closeChecked();
  }
  bool closeChecked() {
    if (fd_ < 0) return !failed_;
    if (::close(fd_) != 0) fail("cannot close", errno);
    fd_ = -1;
    return !failed_;
  }
  int64_t write(const uint8_t* bytes, size_t length) override {
    if (fd_ < 0 || failed_) {
      if (!failed_) fail("cannot write to", EBADF);
      return -1;
    }
    size_t done = 0;
    while (done < length) {
      errno = 0;
      ssize_t n = fileManager_->writeBytes(fd_, bytes + done, length - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write that takes nothing without an error is a full disk.
        fail("cannot write to", n < 0 && errno != 0 ? errno : ENOSPC);
        return -1;
      }
      done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(length);
  }
  std::string failureReason() const override { return failure_; }
  bool failed() const { return failed_; }
  // The file's identity while it is open (for its removal and rename).
  bool identity(struct stat* st) const { return fd_ >= 0 && ::fstat(fd_, st) == 0; }
  bool sync() {
    if (fd_ >= 0 && ::fsync(fd_) != 0) fail("cannot sync", errno);
    return !failed_;
  }

 private:
  void fail(const char* what, int error) {
    if (!failed_) failure_ = FABOutputStreamFailure(what, path_, error);
    failed_ = true;
  }

  std::shared_ptr<os::HeldFolder> folder_;
  std::string name_;
  std::string path_;
  std::shared_ptr<CLSFileManager> fileManager_;
  int fd_ = -1;
  bool failed_ = false;
  std::string failure_;
};

// What a walk of the report's files calls a name's extension ("" for none).
std::string nameExtension(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot + 1);
}

std::string reportFolderName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isCrashRecordName(const std::string& name) {
  for (const std::string& crash : CLSInternalReport::crashFilenames())
    if (crash == name) return true;
  return false;
}

void packagingLog(const std::string& text) {
  CLSConsoleLog("[Dozedudezar:Crash:Reports] " + text);
}

// What the compressor makes is handed to the package in pieces of this size.
constexpr size_t kCompressedPiece = 64 * 1024;

// A gzip stream of no bytes: the content of an empty record's part.
const os::Data& emptyGzipStream() {
  static const auto* bytes =
      new os::Data{0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03,
                   0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  return *bytes;
}

}  // namespace

CLSPackageReportOperation::CLSPackageReportOperation(std::shared_ptr<CLSInternalReport> report,
                                                     std::shared_ptr<CLSFileManager> fileManager)
    : report_(std::move(report)), fileManager_(std::move(fileManager)) {}

std::string CLSPackageReportOperation::reportPath() const {
  return report_->path();
}

std::string CLSPackageReportOperation::destinationDirectory() const {
  return fileManager_->preparedPath();
}

std::string CLSPackageReportOperation::packagedPathWithName(const std::string& name) const {
  return destinationDirectory() + "/" + name + ".multipartmime";
}

void CLSPackageReportOperation::main() {
  finalPath_.reset();
  failure_.clear();
  if (!report_ || !fileManager_) {
    failure_ = "no report to package";
    return;
  }
  // Everything of the report is reached through its folder held open, from
  // the listing to the last compressed file.
  os::ErrorPtr folderError;
  const std::shared_ptr<os::HeldFolder> folder = report_->folder(&folderError);
  if (!folder) {
    failure_ = folderError ? folderError->localizedDescription()
                           : "cannot open the report folder " + reportPath();
    return;
  }
  // A listing that failed makes no package: none is made of part of the
  // report.
  auto listed = folder->list();
  if (!listed.isHere()) {
    failure_ = listed.error() ? listed.reason() : "cannot list the report folder " + reportPath();
    return;
  }
  // The package is made, held and renamed in the prepared folder held
  // open, whatever its path leads to now.
  const std::shared_ptr<os::HeldFolder> prepared = fileManager_->preparedFolder(&folderError);
  if (!prepared) {
    failure_ = folderError ? folderError->localizedDescription()
                           : "cannot open the folder " + destinationDirectory();
    return;
  }
  const std::string boundary = FABMultipartMimeStreamEncoder::generateBoundary();
  const std::string packagePath = packagedPathWithName(boundary);
  const std::string packageName = boundary + ".multipartmime";
  const std::string temporaryName = "." + packageName;
  const std::string temporaryPath = prepared->pathOf(temporaryName);
  struct stat made {};
  // Only the file made here goes, while its name still gives it. One that
  // could not be looked at stays, said: a later start removes a hidden
  // package no process holds.
  auto removeTemporary = [&] {
    if (made.st_ino == 0) return;
    const os::Found<struct stat> named = os::lookAt(prepared->fd(), temporaryName, temporaryPath);
    if (named.hasFailed()) {
      packagingLog("Unable to remove the unfinished package: " + named.reason() +
                   "; it is left for a later start");
      return;
    }
    if (named.isHere() && named->st_dev == made.st_dev && named->st_ino == made.st_ino)
      prepared->removeOwnFile(temporaryName, os::NotOursThere::Leave);
  };
  const std::string identifier = report_->identifier();
  const std::optional<std::string> apiKey = report_->APIKey();
  if (const os::ErrorPtr& metadataError = report_->metadataError()) {
    // The metadata could not be read now: a package made without its key
    // would not be the report's.
    failure_ = metadataError->localizedDescription();
    return;
  }

  auto stream = std::make_shared<CLSPackageOutputStream>(prepared, temporaryName, fileManager_);
  // Held from its creation until it has its final name: a later start
  // removes a hidden package file that no process holds, one whose writer
  // died before it finished (CLSFileManager::prepareForNewLaunch).
  std::shared_ptr<CLSReportClaim> hold;
  if (stream->open()) {
    stream->identity(&made);
    auto taken = CLSReportClaim::takeAt(*prepared, temporaryName);
    if (!taken.claim) {
      failure_ = taken.outcome == CLSReportClaim::Outcome::Failed
                     ? "cannot hold " + temporaryPath + ": " + std::strerror(taken.error)
                     : "the package " + temporaryPath +
                           " was removed by another launch before it could be held";
      if (taken.outcome == CLSReportClaim::Outcome::Failed) removeTemporary();
      return;
    }
    hold = std::move(taken.claim);
  }
  auto encoder = FABMultipartMimeStreamEncoder::encoderWithStream(stream, boundary);
  if (!encoder) {
    failure_ = "no encoder for " + temporaryPath;
    return;
  }

  bool complete = true;
  encoder->encode([&](FABMultipartMimeStreamEncoder& body) {
    if (apiKey) body.addValue(*apiKey, "api_key");
    if (!identifier.empty()) body.addValue(identifier, "report_id");
    for (const os::OwnFolder::Entry& entry : *listed) {
      const std::string& name = entry.name;
      if (name.empty() || name[0] == '.') continue;
      const std::string extension = nameExtension(name);
      if (isCancelled() || !complete || body.failed() || extension == "gz") continue;
      if (name.find(".moved-aside") != std::string::npos) {
        // Named when it was moved aside; not the report's, never read.
        report_->noteNamedEntry(name);
        continue;
      }
      const std::string path = os::FileManager::join(reportPath(), name);
      auto opened = folder->openFile(name, os::OwnFile::Access::Read);
      os::ErrorPtr readError = opened.error();
      std::optional<os::OwnFile> file;
      if (opened.isHere()) file = std::move(opened).value();
      std::optional<uint64_t> size = file ? file->size(&readError) : std::nullopt;
      if (size && *size > kCLSFileReadLimit) {
        // Not read: asked to, it answers its size as what it is.
        file->readAll(kCLSFileReadLimit, &readError);
        size.reset();
      }
      if (!size || *size == 0) {
        CLS_LOG_ERROR("Error: unable to read data for compression: %s\n", name.c_str());
        if (!size) {
          const std::string kind = CLSFileNotRegularKind(readError);
          if (!kind.empty()) {
            // A link is not followed, a FIFO not waited on: what they
            // lead to is not the report's.
            packagingLog("The report's file " + path + " is " + CLSFileNotOwnText(kind) +
                         ": it is not read, is left out of the package and is left as it is");
            report_->noteNamedEntry(name);
            continue;
          }
          if (os::posixCode(readError) == ENOENT) {
            // Gone since the listing: there is nothing of it to send.
            packagingLog("Unable to read " + path + ", left out of the package: " +
                         readError->localizedDescription());
            continue;
          }
          // A file of the report's own that cannot be read now (too many
          // open files, an I/O error): no package is made without it, and
          // the report waits for a later launch, its files as they are.
          if (failure_.empty())
            failure_ = readError ? readError->localizedDescription()
                                 : "cannot read " + path + ": unknown error";
          complete = false;
          continue;
        }
        if (name == "metadata.clsrecord" || name == "binary_images.clsrecord") {
          // The launch could not record it (a full disk, say): the
          // report goes without, and the console tells which.
          packagingLog("The record " + path + " is empty (0 bytes), left out of the package");
          continue;
        }
        if (!isCrashRecordName(name)) continue;
        // The crash was not recorded: say so in the report itself.
        packagingLog("The crash record " + path +
                     " is empty (0 bytes): the package carries it as an empty file");
        const uint64_t before = body.length();
        body.addFileData(emptyGzipStream(), name + ".gz", "application/x-gzip", name);
        if (body.length() < before + emptyGzipStream().size()) complete = false;
        continue;
      }
      if (!encode(body, *file, name)) complete = false;
    }
  });
  stream->sync();
  const bool closed = stream->closeChecked();
  if (isCancelled() || !complete || !closed || stream->failed() || encoder->failed()) {
    if (isCancelled()) {
      failure_ = "cancelled";
    } else if (failure_.empty()) {
      failure_ = stream->failureReason();
      if (failure_.empty()) failure_ = "the package " + temporaryPath + " was not written whole";
    }
    CLS_LOG_ERROR("Error: unable to write the package for %s\n", identifier.c_str());
    removeTemporary();
    return;
  }
  // Once the package has its name nothing of the report's folder may be
  // packaged again, whatever ends this process: the folder first takes a
  // hidden name that says it is done and names this package, which is
  // whole by now. A launch ended between the two renames leaves both
  // hidden; the next start names the package and takes the folder away.
  const std::string shownPath = reportPath();
  const std::optional<std::string> donePath =
      fileManager_->hideReportFolder(*folder, shownPath, boundary);
  if (!donePath) {
    failure_ = "cannot mark the report folder " + shownPath + " as packaged";
    removeTemporary();
    return;
  }
  report_->setPath(*donePath);
  os::killHereForTests("report-done", identifier);
  // Renamed within the folder held (written and synced above), never onto
  // anything already there; then the folder is synced.
  os::ErrorPtr moveError;
  if (!prepared->rename(temporaryName, packageName, os::HeldFolder::Onto::Nothing, &moveError)) {
    failure_ = "cannot move " + temporaryPath + " to " + packagePath + ": " +
               std::strerror(os::posixCode(moveError));
    CLS_LOG_ERROR("Error: unable to move the package into place: %s\n", failure_.c_str());
    // The report goes back to its name, to be packaged again; where it
    // cannot, the hidden package stays for the next start to name.
    if (fileManager_->unhideReportFolder(*folder, *donePath, reportFolderName(shownPath))) {
      report_->setPath(shownPath);
      removeTemporary();
    }
    return;
  }
  prepared->sync();
  finalPath_ = packagePath;
  os::killHereForTests("report-packaged", identifier);
}

bool CLSPackageReportOperation::encode(FABMultipartMimeStreamEncoder& encoder,
                                       const os::OwnFile& file, const std::string& name) {
  if (name.empty()) {
    CLS_LOG_ERROR("Error: path is invalid\n");
    return true;
  }
  const std::string& path = file.path();
  z_stream compressor{};
  std::string reason;
  const bool compressing = fileManager_->beginCompression(&compressor, &reason);
  if (!compressing) {
    CLS_LOG_ERROR("Error: compression failed for %s.gz\n", name.c_str());
    packagingLog("Unable to compress " + path + ", sent uncompressed: " + reason);
  }
  encoder.beginFilePart(name + ".gz", compressing ? "application/x-gzip" : "text/plain", name);
  std::vector<uint8_t> compressed(compressing ? kCompressedPiece : 0);
  // Everything the compressor makes of `bytes` goes into the part at once.
  auto compress = [&](const uint8_t* bytes, size_t length, int flush) {
    compressor.next_in = const_cast<Bytef*>(bytes);
    compressor.avail_in = static_cast<uInt>(length);
    for (;;) {
      compressor.next_out = compressed.data();
      compressor.avail_out = static_cast<uInt>(compressed.size());
      const int result = deflate(&compressor, flush);
      if (result == Z_STREAM_ERROR) return false;
      const size_t made = compressed.size() - compressor.avail_out;
      if (made > 0 && !encoder.writeBytes(compressed.data(), made)) return false;
      if (flush == Z_FINISH ? result == Z_STREAM_END : compressor.avail_out != 0) return true;
    }
  };
  const bool record = nameExtension(name) == "clsrecord";
  CLSFileRecordDamage damage;
  os::ErrorPtr readError;
  const bool read = CLSFileStreamRecord(
      file, kCLSFileReadLimit,
      [&](const uint8_t* bytes, size_t length) {
        if (isCancelled()) return false;
        return compressing ? compress(bytes, length, Z_NO_FLUSH)
                           : encoder.writeBytes(bytes, length);
      },
      record ? &damage : nullptr, name, &readError);
  const bool finished = read && (!compressing || compress(nullptr, 0, Z_FINISH));
  if (compressing) deflateEnd(&compressor);
  if (!finished) {
    if (readError && failure_.empty()) failure_ = readError->localizedDescription();
    return false;
  }
  encoder.endFilePart();
  if (record) {
    // Sent as it stands, so the service reads every line that can be
    // read; the console says what it will not.
    const std::string text = CLSFileDescribeDamage(damage);
    if (!text.empty())
      packagingLog("The record " + path + " is damaged: " + text +
                   "; it is sent as it is, its readable lines with it");
  }
  return !encoder.failed();
}
