// Shared by the tests that run the crash reporter in a child program: the
// child's container with its app bundle, and the kit settings service and
// the report service over HTTPS under vendor-style names from one test
// authority that the child pins, with the hosts file that sends those names
// to loopback.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "os/foundation/PropertyList.h"
#include "os/foundation/Value.h"
#include "services/http/TestCertificateAuthority.h"
#include "services/kit/KitSettingsService.h"
#include "services/reports/ReportsService.h"

namespace crashlife_test {

struct ChildServicesNames {
  const char* bundle;
  const char* apiKey;
  const char* settingsHost;
  const char* reportsHost;
  // JSON members that join the kit settings document's "app".
  std::string kitExtra = "{}";
};

struct ChildServices {
  std::string container;
  std::string hostsFile;
  std::optional<services::TestCertificateAuthority> authority;
  std::unique_ptr<services::KitSettingsService> kit;
  std::unique_ptr<services::ReportsService> reports;

  // Makes the container `root/containerName` with its bundle, the test
  // authority in `root/tls` and both services; false when one could not
  // be made or started.
  bool start(const std::string& root, const std::string& containerName,
             const ChildServicesNames& names) {
    namespace fs = std::filesystem;
    container = root + "/" + containerName;
    const std::string bundle = container + "/App.app";
    fs::create_directories(bundle);
    os::Dictionary info{{"CFBundleIdentifier", names.bundle},
                        {"CFBundleVersion", "42"},
                        {"CFBundleShortVersionString", "1.3"},
                        {"Dezudo", os::Dictionary{{"APIKey", names.apiKey}}}};
    os::PropertyList::writeFile(os::Value(info), bundle + "/Info.plist",
                                os::PropertyListFormat::XML);
    const std::string tls = root + "/tls";
    fs::create_directories(tls);
    authority = services::TestCertificateAuthority::make(tls);
    if (!authority) return false;
    auto leaf = authority->issue({names.settingsHost, names.reportsHost}, "services", false);
    if (!leaf) return false;
    const services::HttpStandIn::Options options{leaf->certificateFile, leaf->privateKeyFile};
    kit = std::make_unique<services::KitSettingsService>(options);
    kit->setApp(names.bundle, "activated", false, names.kitExtra);
    reports = std::make_unique<services::ReportsService>(options);
    reports->acceptApp(names.bundle);
    if (!kit->start() || !reports->start()) return false;
    hostsFile = tls + "/hosts";
    std::ofstream(hostsFile) << "127.0.0.1 " << names.settingsHost << " " << names.reportsHost
                             << "\n";
    return true;
  }

  static std::string endpoint(const char* host, uint16_t port) {
    return "https://" + std::string(host) + ":" + std::to_string(port);
  }
};

}  // namespace crashlife_test
