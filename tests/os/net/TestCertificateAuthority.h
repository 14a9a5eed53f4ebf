// A throwaway certificate authority for the os/net tests: its own root, and
// server certificates it issues for chosen DNS names, written as PEM files
// that HttpStandIn serves and URLSessionConfiguration::extraCAFile trusts.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace net_test {

class TestCertificateAuthority {
 public:
  struct Issued {
    std::string certificateFile;
    std::string privateKeyFile;
  };

  // Writes "<directory>/<label>-ca.crt"; nullptr when OpenSSL fails.
  static std::unique_ptr<TestCertificateAuthority> make(const std::string& directory,
                                                        const std::string& label = "test");
  ~TestCertificateAuthority();

  const std::string& certificateFile() const { return certificateFile_; }
  // A server certificate for `dnsName`, signed by this authority, written as
  // "<directory>/<dnsName>.crt" and ".key".
  std::optional<Issued> issue(const std::string& dnsName);

 private:
  TestCertificateAuthority() = default;
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string directory_;
  std::string certificateFile_;
  long serial_ = 1;
};

}  // namespace net_test
