// ANSUploadOperation: builds the POST request of one package (the headers
// the collection service reads; the body streamed from the package file)
// and hands it to the uploader. A cancelled operation sends nothing.
#pragma once

#include <memory>
#include <string>

#include "DurudirKit/ANSUploader.h"
#include "os/dispatch/Operation.h"

class ANSUploadOperation : public os::dispatch::Operation {
 public:
  ANSUploadOperation(std::shared_ptr<ANSUploader> uploader, std::string durudirURL,
                     std::string apiKey, std::string multipartURL,
                     std::string multipartMimeBoundary)
      : uploader_(std::move(uploader)),
        durudirURL_(std::move(durudirURL)),
        apiKey_(std::move(apiKey)),
        multipartURL_(std::move(multipartURL)),
        multipartMimeBoundary_(std::move(multipartMimeBoundary)) {}
  void main() override;
  // The request main() sends.
  os::net::URLRequest request() const;
  static std::string currentTimestampString();
  const std::shared_ptr<ANSUploader>& uploader() const { return uploader_; }
  const std::string& durudirURL() const { return durudirURL_; }
  const std::string& apiKey() const { return apiKey_; }
  const std::string& multipartURL() const { return multipartURL_; }
  const std::string& multipartMimeBoundary() const { return multipartMimeBoundary_; }

 private:
  std::shared_ptr<ANSUploader> uploader_;
  std::string durudirURL_;
  std::string apiKey_;
  std::string multipartURL_;
  std::string multipartMimeBoundary_;
};
