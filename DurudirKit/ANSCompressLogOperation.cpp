#include "DurudirKit/ANSCompressLogOperation.h"

#include <stdio.h>
#include <unistd.h>
#include <zlib.h>

#include "DurudirKit/ANSFileUtils.h"
#include "DurudirKit/ANSLogger.h"
#include "os/foundation/FileManager.h"

std::string ANSCompressLogOperation::compressedURLForUncompressedURL(const std::string& url) {
  return ANSFileUtils::replacingPathExtension(url, "gz");
}

void ANSCompressLogOperation::main() {
  success_ = false;
  auto logger = ANSLogger::sharedLogger();
  if (!os::FileManager::exists(uncompressedLogURL_) ||
      os::FileManager::isDirectory(uncompressedLogURL_)) {
    logger->log("Error: attempting to compress nonexistent file: " + uncompressedLogURL_);
    return;
  }
  if (os::FileManager::exists(compressedLogURL_)) {
    // Only ever put in place whole: the log's lines are there already.
    success_ =
        ANSFileUtils::finishStage("", compressedLogURL_, uncompressedLogURL_, *writer_, "log");
    return;
  }
  auto content = os::FileManager::readFile(uncompressedLogURL_);
  const std::string temporary = compressedLogURL_ + ".partial";
  bool complete = false;
  if (content) {
    gzFile file = gzopen(temporary.c_str(), "wb");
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
  }
  if (complete && ANSFileUtils::finishStage(temporary, compressedLogURL_, uncompressedLogURL_,
                                            *writer_, "log")) {
    success_ = true;
    return;
  }
  ::unlink(temporary.c_str());
  logger->log("Failed to compress file at " + uncompressedLogURL_);
}
