// Header-field access of requests and responses, session configurations and
// the errors tasks complete with.
#include <cstdlib>
#include <cstring>

#include "os/foundation/FileManager.h"
#include "os/foundation/Strings.h"
#include "os/net/URLSession.h"
#include "os/net/detail/Ascii.h"

namespace os::net {
namespace {

// Walks the fields in their stored order and returns a copy of the first match, so the result
// stays valid if the list is edited later. A field present with an empty value gives an empty
// string, while an absent one gives nullopt.
std::optional<std::string> firstValue(
    const std::vector<std::pair<std::string, std::string>>& fields, const std::string& field) {
  for (const auto& [name, value] : fields) {
    if (detail::asciiEqualsIgnoringCase(name, field)) return value;
  }
  return std::nullopt;
}

// Only the untrusted-certificate text uses the url; the other cases ignore it. Codes without a
// case, such as kURLErrorUnknown, get the general sentence.
std::string describe(int64_t code, const std::string& url) {
  switch (code) {
    case kURLErrorCancelled:
      return "cancelled";
    case kURLErrorBadURL:
      return "bad URL";
    case kURLErrorTimedOut:
      return "The request timed out.";
    case kURLErrorUnsupportedURL:
      return "unsupported URL";
    case kURLErrorCannotFindHost:
      return "A server with the specified hostname could not be found.";
    case kURLErrorCannotConnectToHost:
      return "Could not connect to the server.";
    case kURLErrorNetworkConnectionLost:
      return "The network connection was lost.";
    case kURLErrorNotConnectedToInternet:
      return "The Internet connection appears to be offline.";
    case kURLErrorHTTPTooManyRedirects:
      return "too many HTTP redirects";
    case kURLErrorBadServerResponse:
      return "bad server response";
    case kURLErrorFileDoesNotExist:
      return "The requested URL was not found on this server.";
    case kURLErrorCannotWriteToFile:
      return "cannot write file";
    case kURLErrorDataLengthExceedsMaximum:
      return "resource exceeds maximum size";
    case kURLErrorSecureConnectionFailed:
      return "An SSL error has occurred and a secure connection to the server cannot be made.";
    case kURLErrorServerCertificateUntrusted:
      // The curly quotes are spelled as UTF-8 bytes. A hex escape takes in every hex digit after
      // it, so text starting with 0-9 or a-f must not follow one directly in the same literal.
      return "The certificate for this server is invalid. You might be connecting to a server "
             "that is pretending to be \xE2\x80\x9C" +
             url + "\xE2\x80\x9D which could put your confidential information at risk.";
    default:
      return "The operation couldn\xE2\x80\x99t be completed.";
  }
}

}  // namespace

os::ErrorPtr makeURLError(int64_t code, const std::string& failingURL, const std::string& reason) {
  os::Dictionary info{{os::kLocalizedDescriptionKey, describe(code, failingURL)},
                      {kURLErrorFailingURLStringErrorKey, failingURL}};
  // An empty reason leaves the key out, so its presence means there is a reason to read.
  if (!reason.empty()) info.emplace(os::kLocalizedFailureReasonKey, reason);
  return os::makeError(kURLErrorDomain, code, std::move(info));
}

// The outcome is gathered in three locals: kind says what was wrong with the file, code holds the
// errno value, and fileError holds a failed open or size query. Success needs an open file, a
// known size and an empty kind; everything else falls through to the error built at the end.
std::shared_ptr<const os::OwnFile> openUploadBodyFile(const std::string& path,
                                                      const std::string& url, os::ErrorPtr* error) {
  // Cleared first, so a caller reusing its variable does not see an older error after a success.
  if (error) *error = nullptr;
  os::ErrorPtr fileError;
  std::string kind;
  int code = 0;
  auto found = os::OwnFile::open(path, os::OwnFile::Access::Read);
  std::optional<os::OwnFile> file;
  if (found.isHere()) {
    file = std::move(found).value();
  } else {
    fileError = found.error();
  }
  std::optional<uint64_t> size;
  bool tooBig = false;
  if (file) {
    size = file->size(&fileError);
    // The limit itself is allowed: 268435456 bytes pass, 268435457 are refused.
    if (size && *size > kMaxUploadFileBytes) {
      kind = "a file of " + std::to_string(*size) + " bytes, more than " +
             std::to_string(kMaxUploadFileBytes);
      // No system call failed here, so the errno value is chosen by hand.
      code = EFBIG;
      tooBig = true;
    }
  }
  if (file && size && kind.empty()) return std::make_shared<const os::OwnFile>(std::move(*file));
  // Set when the open failed, or when the file opened but its size could not be read.
  if (fileError) {
    kind = os::fileKind(fileError);
    code = os::posixCode(fileError);
  }
  if (error) {
    const std::string shown = "\u201c" + path + "\u201d";
    std::string reason = "cannot send " + shown + ": ";
    // Without a kind only the errno text can explain the failure, for example ENOENT.
    if (kind.empty()) {
      reason += std::strerror(code);
    } else {
      reason += "it is " + kind + (tooBig ? "" : ", not a file of the app's own");
    }
    auto made = makeURLError(kURLErrorFileDoesNotExist, url, reason);
    // Copied because the file's details are added to it; the error is then rebuilt with the same
    // domain and code.
    os::Dictionary info = made->userInfo;
    info[os::kFilePathErrorKey] = os::Value(path);
    info[os::kPOSIXErrorCodeKey] = os::Value(int64_t{code});
    if (!kind.empty()) info[os::kFileKindErrorKey] = os::Value(kind);
    *error = os::makeError(made->domain, made->code, std::move(info));
  }
  return nullptr;
}

void URLRequest::setValue(const std::string& value, const std::string& field) {
  // Drops every spelling and duplicate of the field, so exactly one entry remains, at the end of
  // the list and spelled as given here.
  std::erase_if(allHTTPHeaderFields, [&](const auto& entry) {
    return detail::asciiEqualsIgnoringCase(entry.first, field);
  });
  allHTTPHeaderFields.emplace_back(field, value);
}

void URLRequest::addValue(const std::string& value, const std::string& field) {
  // The platform folds repeated fields into one comma-separated value.
  for (auto& [name, existing] : allHTTPHeaderFields) {
    if (detail::asciiEqualsIgnoringCase(name, field)) {
      // Only the first match grows, and it keeps its name and place: "a" then "b" gives "a,b",
      // with no space.
      existing += "," + value;
      return;
    }
  }
  allHTTPHeaderFields.emplace_back(field, value);
}

std::optional<std::string> URLRequest::valueForHTTPHeaderField(const std::string& field) const {
  return firstValue(allHTTPHeaderFields, field);
}

std::optional<std::string> HTTPURLResponse::valueForHTTPHeaderField(
    const std::string& field) const {
  return firstValue(allHeaderFields, field);
}

URLSessionConfiguration URLSessionConfiguration::defaultSessionConfiguration() {
  URLSessionConfiguration configuration;
  // Read on each call, but the shared session builds its configuration once, so a later change of
  // the variable does not reach it.
  if (const char* extra = std::getenv("MORVI_EXTRA_CA_FILE"); extra != nullptr) {
    configuration.extraCAFile = extra;
  }
  return configuration;
}

URLSessionConfiguration URLSessionConfiguration::ephemeralSessionConfiguration() {
  // Nothing here is persisted anyway (no cookie store, no cache), so the two
  // configurations are alike.
  return defaultSessionConfiguration();
}

}  // namespace os::net
