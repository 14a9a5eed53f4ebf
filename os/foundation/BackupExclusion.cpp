#include "os/foundation/BackupExclusion.h"

#include <errno.h>
#include <string.h>
#include <sys/xattr.h>

namespace os {
namespace {

constexpr const char* kAttribute = "user.morvi.excluded-from-backup";

ErrorPtr fileError(int64_t code, const std::string& path, int err) {
  return makeError("NSCocoaErrorDomain", code,
                   {{"NSFilePath", Value(path)},
                    {"NSPOSIXErrorCode", Value(err)},
                    {kLocalizedDescriptionKey, Value(std::string(strerror(err)))}});
}

}  // namespace

std::optional<bool> BackupExclusion::isExcludedFromBackup(const std::string& path,
                                                          ErrorPtr* error) {
  char value[4] = {0};
  ssize_t n = ::getxattr(path.c_str(), kAttribute, value, sizeof(value) - 1);
  if (n >= 0) return n == 1 && value[0] == '1';
  int err = errno;
  if (err == ENODATA) return false;
  if (error) *error = fileError(err == ENOENT ? 260 : 256, path, err);
  return std::nullopt;
}

bool BackupExclusion::setExcludedFromBackup(const std::string& path, bool excluded,
                                            ErrorPtr* error) {
  int rc = excluded ? ::setxattr(path.c_str(), kAttribute, "1", 1, 0)
                    : ::removexattr(path.c_str(), kAttribute);
  if (rc == 0 || (!excluded && errno == ENODATA)) return true;
  int err = errno;
  if (error) *error = fileError(err == ENOENT ? 4 : 512, path, err);
  return false;
}

}  // namespace os
