/*
 * Reads the compressed log into memory, encodes it as a multipart body into a temporary file, and
 * hands that to finishStage to take the package's place. The stream class below notes any failed
 * open, write or close, and main() consults that note after closing, before it accepts the result.
 * Returning early leaves success_ false.
 */
#include "DurudirKit/ANSPackageLogOperation.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "DurudirKit/ANSCompressLogOperation.h"
#include "DurudirKit/ANSFileUtils.h"
#include "DurudirKit/ANSLogger.h"
#include "kit/FABMultipartMimeStreamEncoder.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/OwnFile.h"

namespace {
// A file stream whose writes go through the operation's writer and which
// remembers whether any write fell short.
class PackageFileStream : public FABOutputStream {
 public:
  PackageFileStream(std::string path, std::shared_ptr<ANSFileWriter> writer)
      : path_(std::move(path)), writer_(std::move(writer)) {}
  ~PackageFileStream() override { close(); }
  bool open() override {
    // Opening an open stream keeps its descriptor and position.
    if (fd_ >= 0) return true;
    // release() passes the descriptor to this stream, whose close() must then close it.
    if (auto file = ANSCompressLogOperation::openStageOutput(path_)) fd_ = file->release();
    if (fd_ < 0) failed_ = true;
    return fd_ >= 0;
  }
  void close() override {
    if (fd_ < 0) return;
    // A write error may surface only at close, so a failing close counts as a failed package.
    if (::close(fd_) != 0) failed_ = true;
    fd_ = -1;
  }
  int64_t write(const uint8_t* bytes, size_t length) override {
    if (fd_ < 0) {
      failed_ = true;
      return -1;
    }
    size_t done = 0;
    // A short write goes on where it stopped: if 60 of 100 bytes are taken, the next call offers
    // the 40 from offset 60. On an error the bytes already written are returned, or -1 when there
    // were none.
    while (done < length) {
      const ssize_t n = writer_->write("multipartmime", fd_, bytes + done, length - done);
      if (n <= 0) {
        failed_ = true;
        return done == 0 ? -1 : static_cast<int64_t>(done);
      }
      done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
  }
  bool failed() const { return failed_; }

 private:
  std::string path_;
  std::shared_ptr<ANSFileWriter> writer_;
  int fd_ = -1;
  bool failed_ = false;
};
}  // namespace

// Replaces the file name and keeps the folder: "logs/a.gz" with boundary "X" gives
// "logs/X.multipartmime", and "a.gz" gives "X.multipartmime".
std::string ANSPackageLogOperation::multipartURLForCompressedURL(const std::string& compressedURL,
                                                                 const std::string& boundary) {
  const size_t slash = compressedURL.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : compressedURL.substr(0, slash + 1);
  return dir + boundary + ".multipartmime";
}

void ANSPackageLogOperation::main() {
  success_ = false;
  auto logger = ANSLogger::sharedLogger();
  auto compressed = ANSFileUtils::readOwnFile(compressedLogURL_, kMaxEventFileBytes);
  if (!compressed.isHere()) {
    if (compressed.isAbsent() || compressed.kind() == os::FileKind::Folder) {
      logger->log("Error: attempting to package nonexistent file: " + compressedLogURL_);
    } else {
      // One that is not ours stays as it is, and one that cannot be read
      // now stays for a later start.
      ANSFileUtils::logFileFailure("Error: cannot package", compressedLogURL_, compressed.error());
    }
    return;
  }
  if (!ANSFileUtils::moveAsideUnlessOwn(packagedLogURL_)) return;
  const std::string temporary = packagedLogURL_ + ".partial";
  auto stream = std::make_shared<PackageFileStream>(temporary, writer_);
  auto encoder = FABMultipartMimeStreamEncoder::encoderWithStream(stream, multipartMimeBoundary_);
  if (!encoder) return;
  bool added = false;
  encoder->encode([&](FABMultipartMimeStreamEncoder& e) {
    // The bytes read (and checked) above, not the path again.
    const std::string name = ANSFileUtils::lastPathComponent(compressedLogURL_);
    e.addFileData(*compressed, name, std::string(kANSEventsMimeType), name);
    // A body no longer than its header holds no part, and such a package must not replace the
    // compressed log.
    added = e.length() > e.headerData().size();
  });
  // Must come before failed() is asked, or an error on closing would be missed.
  stream->close();
  if (added && !stream->failed() &&
      ANSFileUtils::finishStage(temporary, packagedLogURL_, compressedLogURL_, *writer_, "gz")) {
    success_ = true;
    return;
  }
  // Reached as well when finishStage fails, so the temporary file is cleared in that case too.
  ANSFileUtils::removeOwnFile(temporary);
  logger->log("Failed to package file at " + compressedLogURL_);
}
