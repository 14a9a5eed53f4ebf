// ANSApplication: questions about the host bundle: is it an app extension,
// and which application object it runs in (none in an extension).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "os/foundation/Application.h"
#include "os/foundation/Value.h"

class ANSApplication {
 public:
  static std::shared_ptr<ANSApplication> hostApplication();
  explicit ANSApplication(os::Dictionary infoPlistDictionary)
      : infoPlistDict_(std::move(infoPlistDictionary)) {}
  std::optional<std::string> bundleIdentifier() const;
  std::optional<std::string> bundleVersion() const;
  std::optional<std::string> shortVersionString() const;
  std::optional<os::Dictionary> extensionDefinitionDictionary() const;
  std::optional<std::string> extensionPointIdentifier() const;
  bool isExtension() const { return extensionPointIdentifier().has_value(); }
  std::shared_ptr<os::Application> appSharedInstance() const;
  const os::Dictionary& infoPlistDict() const { return infoPlistDict_; }

 private:
  std::optional<std::string> stringFor(const char* key) const;
  os::Dictionary infoPlistDict_;
};
