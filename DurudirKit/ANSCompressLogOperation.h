// ANSCompressLogOperation: gzips a closed event log file (".log") into its
// compressed file (same base name, ".gz") with zlib's gz file functions.
//
// What a caller may rely on:
//  - The compressed file appears only complete: it is written under a
//    temporary name (extension "partial", which the start-up cleanup
//    deletes) and renamed into place after a complete write and close.
//  - success() is true when the compressed file is in place afterwards
//    (also when it was already there: it is only ever put in place whole)
//    and the log is gone: the operation removes the log itself once the
//    compressed file has taken its place, before it finishes, so the next
//    stage never runs beside it (ANSFileUtils::finishStage). A failure
//    keeps the log and leaves no compressed file of this run.
//  - A missing input logs and fails; nothing is reported otherwise. An
//    input, or a compressed file in its place, that is not a file of the
//    app's own (a link, a FIFO, a file with another name as a hard link) is
//    named with its kind in one line and left as it is: nothing of it is
//    read, followed or removed. Something not ours under the temporary
//    name is moved aside (os::moveAside) and said so.
//  - The compressed bytes go through the writer given (the standard
//    ANSFileWriter when none).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "DurudirKit/ANSFileWriter.h"
#include "os/dispatch/Operation.h"
#include "os/foundation/OwnFile.h"

class ANSCompressLogOperation : public os::dispatch::Operation {
 public:
  ANSCompressLogOperation(std::string uncompressedLogURL, std::string compressedLogURL,
                          std::shared_ptr<ANSFileWriter> writer = nullptr)
      : uncompressedLogURL_(std::move(uncompressedLogURL)),
        compressedLogURL_(std::move(compressedLogURL)),
        writer_(writer ? std::move(writer) : ANSFileWriter::standard()) {}
  void main() override;
  static std::string compressedURLForUncompressedURL(const std::string& url);
  const std::string& uncompressedLogURL() const { return uncompressedLogURL_; }
  const std::string& compressedLogURL() const { return compressedLogURL_; }
  bool success() const { return success_; }
  // Opens a stage's temporary output at `path` emptied, as a file of our
  // own; what stands there that is not ours is moved aside first, in one
  // line. Failures are logged.
  static std::optional<os::OwnFile> openStageOutput(const std::string& path);

 private:
  std::string uncompressedLogURL_;
  std::string compressedLogURL_;
  std::shared_ptr<ANSFileWriter> writer_;
  bool success_ = false;
};
