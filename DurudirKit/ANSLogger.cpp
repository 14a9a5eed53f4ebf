#include "DurudirKit/ANSLogger.h"

#include <cstdio>

#include "os/dispatch/Dispatch.h"
#include "os/foundation/Strings.h"

namespace {
// One write a line, so that lines of several threads never mix. A line is
// one line of valid text whatever it names: the stray bytes and control
// characters of a path (or of any other text from outside) are shown
// escaped.
void emit(const std::string& line) {
  const std::string whole = os::Strings::escapingStrayBytes(line) + "\n";
  std::fwrite(whole.data(), 1, whole.size(), stderr);
}
}  // namespace

std::shared_ptr<ANSLogger> ANSLogger::sharedLogger() {
  static os::dispatch::OnceFlag once;
  // Never destroyed: the kit's threads may still use it while the process
  // exits.
  static auto* logger = new std::shared_ptr<ANSLogger>();
  os::dispatch::once(once, [] { *logger = std::make_shared<ANSLogger>(); });
  return *logger;
}

void ANSLogger::log(const std::string& text) {
  internalLog("[Durudir] " + text);
}

void ANSLogger::logWithLabel(const std::string& label, const std::string& text) {
  internalLog("[Durudir:" + label + "] " + text);
}

void ANSLogger::internalLog(const std::string& line) {
  if (!debugMode()) return;
  emit(line);
}

bool ANSLogger::debugMode() const {
  std::lock_guard lock(mu_);
  return debugMode_;
}

void ANSLogger::setDebugMode(bool debugMode) {
  std::lock_guard lock(mu_);
  debugMode_ = debugMode;
}

void ANSLogger::systemLog(const std::string& line) {
  emit(line);
}
