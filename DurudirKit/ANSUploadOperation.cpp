#include "DurudirKit/ANSUploadOperation.h"

#include "DurudirKit/ANSFileUtils.h"
#include "DurudirKit/ANSLogger.h"
#include "kit/FABMultipartMimeStreamEncoder.h"
#include "kit/FABNetworkOperation.h"
#include "os/foundation/OwnFile.h"

std::string ANSUploadOperation::currentTimestampString() {
  const double now = os::Date::now().secondsSince1970;
  return std::to_string(now > 0 ? static_cast<uint64_t>(now) : 0);
}

os::net::URLRequest ANSUploadOperation::request() const {
  os::net::URLRequest request;
  request.url = durudirURL_;
  request.httpMethod = "POST";
  request.setValue(
      FABMultipartMimeStreamEncoder::contentTypeHTTPHeaderValueWithBoundary(multipartMimeBoundary_),
      "Content-Type");
  // The size of the package the upload sends: a file of the kit's own in
  // its folder held open (anything else there is not sent, and counts 0).
  // When it cannot be opened or looked at for now, no size is said here:
  // a wrong one would have the service cut the package short and refuse
  // it; the transfer says the size of what it sends.
  std::optional<uint64_t> size;
  bool unknown = false;
  std::string name;
  os::ErrorPtr error;
  if (auto folder = ANSFileUtils::folderOf(multipartURL_, &name); folder.isHere()) {
    if (auto file = folder->openFile(name, os::OwnFile::Access::Read); file.isHere()) {
      size = file->size(&error);
      unknown = !size;
    } else {
      error = file.error();
      unknown = file.hasFailed();
    }
  } else {
    error = folder.error();
    unknown = !folder.isAbsent();
  }
  if (unknown) {
    ANSFileUtils::logFileFailure("Not saying in its request the size of", multipartURL_, error);
  } else {
    request.setValue(std::to_string(size.value_or(0)), "Content-Length");
  }
  request.setValue("Durudir iOS SDK/1.4.0", "User-Agent");
  request.setValue(FABNetworkOperation::developerToken(), "X-DOZEDUDEZAR-DEVELOPER-TOKEN");
  request.setValue("Durudir iOS SDK", "X-DOZEDUDEZAR-API-CLIENT-TYPE");
  request.setValue("31", "X-DOZEDUDEZAR-API-CLIENT-VERSION");
  request.setValue("1.4.0", "X-DOZEDUDEZAR-API-CLIENT-DISPLAY-VERSION");
  request.setValue("31", "X-DOZEDUDEZAR-API-CLIENT-BUILD-VERSION");
  request.setValue(apiKey_, "X-DOZEDUDEZAR-API-KEY");
  request.setValue(currentTimestampString(), "X-Dozedudezar-Api-Client-Packaged-Timestamp");
  return request;
}

void ANSUploadOperation::main() {
  const std::string uniqueName = ANSFileUtils::baseName(multipartURL_);
  ANSLogger::sharedLogger()->log("Transmitting packaged events for '" + uniqueName + "'.");
  if (uploader_) uploader_->startUploadRequest(request(), multipartURL_, uniqueName);
}
