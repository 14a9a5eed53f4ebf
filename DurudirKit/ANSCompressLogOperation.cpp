#include "DurudirKit/ANSCompressLogOperation.h"

#include <stdio.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>

#include "DurudirKit/ANSFileUtils.h"
#include "DurudirKit/ANSLogger.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/OwnFile.h"

std::string ANSCompressLogOperation::compressedURLForUncompressedURL(const std::string& url) {
  return ANSFileUtils::replacingPathExtension(url, "gz");
}

std::optional<os::OwnFile> ANSCompressLogOperation::openStageOutput(const std::string& path) {
  return ANSFileUtils::openOutput(path);
}

void ANSCompressLogOperation::main() {
  success_ = false;
  auto logger = ANSLogger::sharedLogger();
  auto content = ANSFileUtils::readOwnFile(uncompressedLogURL_, kMaxEventFileBytes);
  if (!content.isHere()) {
    if (content.isAbsent() || content.kind() == os::FileKind::Folder) {
      logger->log("Error: attempting to compress nonexistent file: " + uncompressedLogURL_);
    } else {
      // A log that is not ours stays as it is, and so does its name; one
      // that cannot be read now stays for a later start.
      ANSFileUtils::logFileFailure("Error: cannot compress", uncompressedLogURL_, content.error());
    }
    return;
  }
  if (!ANSFileUtils::moveAsideUnlessOwn(compressedLogURL_)) return;
  auto kind = ANSFileUtils::kindAt(compressedLogURL_);
  if (kind.isHere()) {
    // Only ever put in place whole: the log's lines are there already.
    success_ =
        ANSFileUtils::finishStage("", compressedLogURL_, uncompressedLogURL_, *writer_, "log");
    return;
  }
  if (!kind.isAbsent()) {
    // Whether the log's lines are there already cannot be told now: the log
    // stays as it is, and nothing is made over what stands there.
    ANSFileUtils::logFileFailure(
        "Not compressing " + uncompressedLogURL_ + " for now: cannot look at", compressedLogURL_,
        kind.error());
    return;
  }
  const std::string temporary = compressedLogURL_ + ".partial";
  bool complete = false;
  if (auto out = openStageOutput(temporary)) {
    const int fd = out->release();
    gzFile file = gzdopen(fd, "wb");
    if (file == nullptr) ::close(fd);
    int written = 0;
    if (file) {
      if (content->size() > static_cast<size_t>(INT32_MAX)) {
        written = -1;
      } else {
        written = writer_->gzWrite(file, content->data(), static_cast<unsigned>(content->size()));
      }
      const int closed = gzclose(file);
      complete = closed == Z_OK && written >= 0 && static_cast<size_t>(written) == content->size();
    }
  } else {
    return;
  }
  if (complete && ANSFileUtils::finishStage(temporary, compressedLogURL_, uncompressedLogURL_,
                                            *writer_, "log")) {
    success_ = true;
    return;
  }
  ANSFileUtils::removeOwnFile(temporary);
  logger->log("Failed to compress file at " + uncompressedLogURL_);
}
