/*
 * Answers questions about the host from the Info.plist dictionary it was built with. Whether the
 * host is an extension is decided in steps: the NSExtension entry must be a dictionary and hold a
 * string point identifier. appSharedInstance() depends on that answer, so a malformed entry is
 * logged and the host then counts as an ordinary application.
 */
#include "DurudirKit/ANSApplication.h"

#include "DurudirKit/ANSLogger.h"
#include "os/foundation/Bundle.h"

std::shared_ptr<ANSApplication> ANSApplication::hostApplication() {
  return std::make_shared<ANSApplication>(os::Bundle::mainBundle()->infoDictionary());
}

std::optional<std::string> ANSApplication::stringFor(const char* key) const {
  auto it = infoPlistDict_.find(key);
  // A missing key and a value of another type look the same to the caller, and neither is logged.
  if (it == infoPlistDict_.end() || !it->second.isString()) return std::nullopt;
  return *it->second.getString();
}

std::optional<std::string> ANSApplication::bundleIdentifier() const {
  return stringFor("CFBundleIdentifier");
}
std::optional<std::string> ANSApplication::bundleVersion() const {
  return stringFor("CFBundleVersion");
}
std::optional<std::string> ANSApplication::shortVersionString() const {
  return stringFor("CFBundleShortVersionString");
}

std::optional<os::Dictionary> ANSApplication::extensionDefinitionDictionary() const {
  auto it = infoPlistDict_.find("NSExtension");
  // Absence is normal for an application, so it stays quiet, unlike an entry of the wrong type.
  if (it == infoPlistDict_.end()) return std::nullopt;
  if (!it->second.isDictionary()) {
    ANSLogger::systemLog("Error: NSExtension Info.plist entry is mal-formed " +
                         it->second.description());
    return std::nullopt;
  }
  return *it->second.getDictionary();
}

std::optional<std::string> ANSApplication::extensionPointIdentifier() const {
  auto definition = extensionDefinitionDictionary();
  if (!definition) return std::nullopt;
  auto it = definition->find("NSExtensionPointIdentifier");
  // Once NSExtension exists the identifier is expected, so a missing one is logged too.
  if (it == definition->end() || !it->second.isString()) {
    ANSLogger::systemLog("Error: NSExtensionPointIdentifier Info.plist entry is mal-formed");
    return std::nullopt;
  }
  return *it->second.getString();
}

std::shared_ptr<os::Application> ANSApplication::appSharedInstance() const {
  if (isExtension()) return nullptr;
  return os::Application::sharedApplication();
}
