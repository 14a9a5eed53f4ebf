// Test support for the database client's network layers: a temporary folder
// with a test certificate authority, a hosts file giving the database host
// names the loopback address, and a loopback database server over TLS.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/net/Resolver.h"
#include "services/database/DatabaseServer.h"
#include "services/http/TestCertificateAuthority.h"
#include "tests/support/ExternalTool.h"

namespace morvi_test {

// The host names the tests use: three labels, as database hosts have.
inline constexpr const char* kDatabaseHost = "morvi-test.db.test";
inline constexpr const char* kOtherHost = "morvi-other.db.test";
inline constexpr const char* kNamespace = "morvi-test";

class LoopbackDatabase {
 public:
  LoopbackDatabase() {
    std::string pattern = tempDir() + "/rdb test XXXXXX";
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    directory = pattern;
    ca = services::TestCertificateAuthority::make(directory);
    EXPECT_TRUE(ca.has_value());
    leaf = ca->issue({kDatabaseHost, kOtherHost}, "database");
    EXPECT_TRUE(leaf.has_value());
    hostsFile = directory + "/hosts";
    std::ofstream(hostsFile) << "127.0.0.1 " << kDatabaseHost << " " << kOtherHost << "\n";
    os::net::Resolver::setHostsFile(hostsFile);
  }
  ~LoopbackDatabase() {
    server.reset();
    os::net::Resolver::setHostsFile("");
    std::error_code ec;
    std::filesystem::remove_all(directory, ec);
  }

  // Starts a server with the test authority's certificate (or `certificate`).
  services::DatabaseServer& start(
      services::DatabaseServer::Options options = {},
      const services::TestCertificateAuthority::Leaf* certificate = nullptr) {
    const auto& c = certificate ? *certificate : *leaf;
    options.certificateFile = c.certificateFile;
    options.privateKeyFile = c.privateKeyFile;
    server = std::make_unique<services::DatabaseServer>(options);
    EXPECT_TRUE(server->start());
    return *server;
  }

  std::string host(const char* name = kDatabaseHost) const {
    return std::string(name) + ":" + std::to_string(server->port());
  }
  std::string url(const char* name = kDatabaseHost) const {
    return "wss://" + host(name) + "/.ws?v=5&ns=" + kNamespace;
  }

  std::string directory;
  std::string hostsFile;
  std::optional<services::TestCertificateAuthority> ca;
  std::optional<services::TestCertificateAuthority::Leaf> leaf;
  std::unique_ptr<services::DatabaseServer> server;
};

}  // namespace morvi_test
