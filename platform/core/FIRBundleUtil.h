// FIRBundleUtil: finds the service-options file among the app's bundles and
// answers bundle-identifier questions.
//
// The relevant bundles are the main bundle and then the bundle holding the
// platform core's code. The core is linked into the program, so on this
// platform that second bundle is the main bundle again: lists built over the
// relevant bundles (URL schemes) carry every entry twice, in order.
// All members are static and thread-safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "os/foundation/Bundle.h"

class FIRBundleUtil {
 public:
  using Bundles = std::vector<std::shared_ptr<os::Bundle>>;

  static Bundles relevantBundles();
  // The first bundle's path of the resource "<name>.<type>", in bundle order;
  // "" when none has it.
  static std::string optionsDictionaryPathWithResourceName(const std::string& name,
                                                           const std::string& type,
                                                           const Bundles& bundles);
  // Every string of "CFBundleURLSchemes" of every "CFBundleURLTypes" entry of
  // every relevant bundle, in order, duplicates kept.
  static std::vector<std::string> relevantURLSchemes();
  // True when some bundle's identifier equals `identifier`, or, in an app
  // extension, `identifier` without its last dot-separated part.
  static bool hasBundleIdentifierPrefix(const std::string& identifier, const Bundles& bundles);
  // "a.b.c" -> "a.b"; a text without a dot gives "".
  static std::string bundleIdentifierByRemovingLastPartFrom(const std::string& identifier);
};
