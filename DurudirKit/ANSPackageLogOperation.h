// ANSPackageLogOperation: wraps a compressed event log into a multipart
// MIME body (one file part, "application/vnd.dozedudezar.ios.events",
// field and file name the compressed file's name) ready for upload.
//
// What a caller may rely on:
//  - The package appears only complete: written under a temporary name
//    (extension "partial") and renamed into place after a complete write.
//    An existing package of the same name is replaced.
//  - success() is true when the package is in place with its part and the
//    compressed file is gone: the operation removes it itself once the
//    package has taken its place, before it finishes, so the upload never
//    runs beside it (ANSFileUtils::finishStage). A failure keeps the
//    compressed file.
//  - The package's bytes go through the writer given (stage
//    "multipartmime"; the standard ANSFileWriter when none).
#pragma once

#include <memory>
#include <string>

#include "DurudirKit/ANSFileWriter.h"
#include "os/dispatch/Operation.h"

inline constexpr const char* kANSEventsMimeType = "application/vnd.dozedudezar.ios.events";

class ANSPackageLogOperation : public os::dispatch::Operation {
 public:
  ANSPackageLogOperation(std::string compressedLogURL, std::string packagedLogURL,
                         std::string multipartMimeBoundary,
                         std::shared_ptr<ANSFileWriter> writer = nullptr)
      : compressedLogURL_(std::move(compressedLogURL)),
        packagedLogURL_(std::move(packagedLogURL)),
        multipartMimeBoundary_(std::move(multipartMimeBoundary)),
        writer_(writer ? std::move(writer) : ANSFileWriter::standard()) {}
  void main() override;
  static std::string multipartURLForCompressedURL(const std::string& compressedURL,
                                                  const std::string& boundary);
  const std::string& compressedLogURL() const { return compressedLogURL_; }
  const std::string& packagedLogURL() const { return packagedLogURL_; }
  const std::string& multipartMimeBoundary() const { return multipartMimeBoundary_; }
  bool success() const { return success_; }

 private:
  std::string compressedLogURL_;
  std::string packagedLogURL_;
  std::string multipartMimeBoundary_;
  std::shared_ptr<ANSFileWriter> writer_;
  bool success_ = false;
};
