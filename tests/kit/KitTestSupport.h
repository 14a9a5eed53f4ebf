// Shared by the kit framework's tests: a fresh container and app bundle per
// test, the kit's process-wide state reset, and the loopback kit service
// over HTTPS under vendor-style host names with a test authority that the
// kit pins (and the system trusts, where a test says so).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "kit/CLSUserDefaults.h"
#include "kit/Dezudo.h"
#include "kit/FABNetworkClient.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/PropertyList.h"
#include "os/foundation/UserDefaults.h"
#include "os/net/Resolver.h"
#include "os/net/URLSession.h"
#include "services/http/TestCertificateAuthority.h"
#include "services/kit/KitSettingsService.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/TempDir.h"

namespace kit_test {

inline constexpr const char* kSettingsHost = "settings.kit.example";
inline constexpr const char* kAPIHost = "api.kit.example";
inline constexpr const char* kBundleIdentifier = "net.morvi.alarm";

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A fresh container and bundle; the kit's shared state forgotten.
class KitEnvironment {
 public:
  KitEnvironment() {
    root_ = os::Container::useTemporaryRoot();
    bundle_ = root_ + "/App.app";
    std::filesystem::create_directories(bundle_);
    os::Bundle::setMainBundlePath(bundle_);
    setInfo(defaultInfo());
    os::UserDefaults::resetAll();
    CLSUserDefaults::resetStandardUserDefaultsForTesting();
    Dezudo::resetForTesting();
    // The system session is there unless a test removes it.
    os::net::registerRuntimeClasses();
    kit::setDebugEnabled(false);
    for (const char* name : {"SettingsEndpoint", "ConfigureEndpoint", "DozedudezarPinnedRootsFile",
                             "DozedudezarDeveloperToken", "MORVI_EXTRA_CA_FILE"}) {
      unsetenv(name);
    }
  }
  ~KitEnvironment() {
    os::net::Resolver::setHostsFile("");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  static os::Dictionary defaultInfo() {
    return os::Dictionary{{"CFBundleIdentifier", kBundleIdentifier},
                          {"CFBundleVersion", "42"},
                          {"CFBundleShortVersionString", "1.3"},
                          {"CFBundleName", "Morvi"},
                          {"Dezudo", os::Dictionary{{"APIKey", "0123456789abcdef"}}}};
  }
  void setInfo(const os::Dictionary& info) {
    os::PropertyList::writeFile(os::Value(info), bundle_ + "/Info.plist",
                                os::PropertyListFormat::XML);
    os::Bundle::mainBundle()->setInfoDictionary(info);
  }
  const std::string& root() const { return root_; }
  const std::string& bundle() const { return bundle_; }

 private:
  std::string root_;
  std::string bundle_;
};

// The kit service over HTTPS, reachable under kSettingsHost and kAPIHost.
class KitService {
 public:
  explicit KitService(const std::string& folder) : folder_(folder) {
    std::filesystem::create_directories(folder_);
    authority = services::TestCertificateAuthority::make(folder_);
    if (!authority) return;
    auto leaf = authority->issue({kSettingsHost, kAPIHost}, "kit-service", false);
    if (!leaf) return;
    leafFile = leaf->certificateFile;
    service = std::make_unique<services::KitSettingsService>(
        services::HttpStandIn::Options{leaf->certificateFile, leaf->privateKeyFile});
    if (!service->start()) {
      service.reset();
      return;
    }
    std::ofstream(folder_ + "/hosts")
        << "127.0.0.1 " << kSettingsHost << " " << kAPIHost << " wrong.kit.example\n";
    os::net::Resolver::setHostsFile(folder_ + "/hosts");
  }
  bool ok() const { return service != nullptr; }
  std::string settingsEndpoint() const {
    return "https://" + std::string(kSettingsHost) + ":" + std::to_string(service->port());
  }
  std::string configureEndpoint() const {
    return "https://" + std::string(kAPIHost) + ":" + std::to_string(service->port());
  }
  // Points the kit at this service and pins (and, optionally, trusts) its
  // authority.
  void configureKit(bool systemTrustsAuthority = false) const {
    setenv("SettingsEndpoint", settingsEndpoint().c_str(), 1);
    setenv("ConfigureEndpoint", configureEndpoint().c_str(), 1);
    setenv("DozedudezarPinnedRootsFile", authority->certificateFile().c_str(), 1);
    if (systemTrustsAuthority)
      setenv("MORVI_EXTRA_CA_FILE", authority->certificateFile().c_str(), 1);
  }

  std::optional<services::TestCertificateAuthority> authority;
  std::unique_ptr<services::KitSettingsService> service;
  std::string leafFile;

 private:
  std::string folder_;
};

}  // namespace kit_test
