/*
 * Searches bundles in order for a resource, collects URL schemes from their Info.plist data and
 * compares bundle identifiers. The resource and identifier lookups work on a list given by the
 * caller, while the scheme lookup takes its own from relevantBundles(). Null bundles are skipped
 * in each of these loops.
 */
#include "platform/core/FIRBundleUtil.h"

#include "os/rarivu/GULAppEnvironmentUtil.h"

FIRBundleUtil::Bundles FIRBundleUtil::relevantBundles() {
  auto main = os::Bundle::mainBundle();
  // The bundle of the core's own code is the program's bundle (static link).
  return Bundles{main, main};
}

std::string FIRBundleUtil::optionsDictionaryPathWithResourceName(const std::string& name,
                                                                 const std::string& type,
                                                                 const Bundles& bundles) {
  for (const auto& bundle : bundles) {
    if (!bundle) continue;
    std::string path = bundle->pathForResource(name, type);
    if (!path.empty()) return path;
  }
  return "";
}

std::vector<std::string> FIRBundleUtil::relevantURLSchemes() {
  std::vector<std::string> schemes;
  for (const auto& bundle : relevantBundles()) {
    if (!bundle) continue;
    os::Value urlTypes = bundle->objectForInfoDictionaryKey("CFBundleURLTypes");
    const os::Array* types = urlTypes.getArray();
    // A missing or non-array value skips just this bundle; in the same way, a bad entry or a
    // non-string scheme below is dropped without ending the scan.
    if (!types) continue;
    for (const os::Value& entry : *types) {
      const os::Array* list = entry["CFBundleURLSchemes"].getArray();
      if (!list) continue;
      for (const os::Value& scheme : *list)
        if (const std::string* text = scheme.getString()) schemes.push_back(*text);
    }
  }
  return schemes;
}

bool FIRBundleUtil::hasBundleIdentifierPrefix(const std::string& identifier,
                                              const Bundles& bundles) {
  // Inside an extension only the shortened form is compared: "com.example.app.widget" matches a
  // bundle "com.example.app". The comparison is for equality, not for a prefix.
  std::string candidate = GULAppEnvironmentUtil::isAppExtension()
                              ? bundleIdentifierByRemovingLastPartFrom(identifier)
                              : identifier;
  for (const auto& bundle : bundles) {
    if (!bundle) continue;
    // A bundle without an identifier matches nothing, not even "".
    std::string bundleID = bundle->bundleIdentifier();
    if (!bundleID.empty() && bundleID == candidate) return true;
  }
  return false;
}

std::string FIRBundleUtil::bundleIdentifierByRemovingLastPartFrom(const std::string& identifier) {
  // The cut is at the last dot, so "a.b." gives "a.b". The empty result for text without a dot
  // can't match in hasBundleIdentifierPrefix().
  size_t dot = identifier.rfind('.');
  return dot == std::string::npos ? std::string() : identifier.substr(0, dot);
}
