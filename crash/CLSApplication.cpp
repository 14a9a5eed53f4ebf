/*
 * Answers questions about the running application and reaches its user-interface classes by name
 * at run time, so a missing class or operation turns into a default result and not a link error.
 * Whether the process is an extension comes from the bundle's Info.plist, and that answer gates
 * the use of the application class. Activity bracketing and interval timing complete the helpers.
 */
#include "crash/CLSApplication.h"

#include "crash/CLSSDKLog.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/Bundle.h"
#include "os/runtime/Runtime.h"

// Absent and malformed entries both give nullopt; only the malformed ones are logged.
// CLSApplicationIsExtension therefore treats a malformed entry as no extension.
std::optional<std::string> CLSApplicationExtensionPointIdentifier() {
  const os::Value extension = os::Bundle::mainBundle()->objectForInfoDictionaryKey("NSExtension");
  if (extension.isNull()) return std::nullopt;
  if (!extension.isDictionary()) {
    CLS_LOG_WARN("Error: NSExtension Info.plist entry is mal-formed\n");
    return std::nullopt;
  }
  const os::Value* identifier = extension.find("NSExtensionPointIdentifier");
  if (!identifier || identifier->isNull()) return std::nullopt;
  if (!identifier->isString()) {
    CLS_LOG_WARN("Error: NSExtensionPointIdentifier Info.plist entry is mal-formed\n");
    return std::nullopt;
  }
  return *identifier->getString();
}

bool CLSApplicationIsExtension() {
  return CLSApplicationExtensionPointIdentifier().has_value();
}

bool CLSApplicationSharedApplication() {
  return !CLSApplicationIsExtension() && os::runtime::lookUpClass("UIApplication") != nullptr;
}

void CLSApplicationOpenURL(
    const std::string& url,
    const std::function<void(const std::string&, std::function<void(bool)>)>& opener,
    const std::function<void(bool)>& completion) {
  // Wraps the completion so that it can be called on every path even when the caller passed an
  // empty function.
  auto done = [completion](bool opened) {
    if (completion) completion(opened);
  };
  if (opener) {
    opener(url, done);
    return;
  }
  // The application's class operation "openURL" (void(url, completion)).
  std::function<void(const std::string&, std::function<void(bool)>)> open;
  if (CLSApplicationSharedApplication()) {
    open = os::runtime::classMethod<void(const std::string&, std::function<void(bool)>)>(
        os::runtime::lookUpClass("UIApplication"), "openURL");
  }
  // With no operation to call, the completion still hears false, so a caller waiting for it is not
  // left hanging.
  if (!open) {
    done(false);
    return;
  }
  open(url, done);
}

int64_t CLSApplicationDeviceOrientation() {
  auto read =
      os::runtime::classMethod<int64_t()>(os::runtime::lookUpClass("UIDevice"), "orientation");
  // 0 stands for an orientation that could not be read.
  return read ? read() : 0;
}

int64_t CLSApplicationStatusBarOrientation() {
  if (!CLSApplicationSharedApplication()) return 0;
  auto read = os::runtime::classMethod<int64_t()>(os::runtime::lookUpClass("UIApplication"),
                                                  "statusBarOrientation");
  return read ? read() : 0;
}

os::Value CLSApplicationBeginActivity(uint64_t options, const std::string& reason) {
  // The token is just a dictionary of the arguments; no system activity is started, so ending it
  // has nothing to release.
  return os::Dictionary{{"options", options}, {"reason", reason}};
}

void CLSApplicationEndActivity(const os::Value& token) {
  (void)token;
}

void CLSApplicationActivityAction(uint64_t options, const std::string& reason,
                                  const std::function<void()>& block) {
  os::Value token = CLSApplicationBeginActivity(options, reason);
  if (block) block();
  CLSApplicationEndActivity(token);
}

uint64_t CLSProfileMark() {
  return os::dispatch::uptimeNanos();
}

double CLSProfileEndInterval(uint64_t mark) {
  const uint64_t now = os::dispatch::uptimeNanos();
  // Nanoseconds to milliseconds: 2500000 gives 2.5. A mark later than now gives 0.0, as the
  // unsigned subtraction would wrap to a huge value.
  return now >= mark ? static_cast<double>(now - mark) / 1000000.0 : 0.0;
}
