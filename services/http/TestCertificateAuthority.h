// services::TestCertificateAuthority: a throw-away certificate authority made
// at test time, and leaf certificates it signs for given host names, so a
// client that trusts only this authority can verify a stand-in served on
// 127.0.0.1 under a real-looking host name.
//
//  - make() writes "<directory>/test-ca.crt" (PEM; the file a client adds to
//    its trusted authorities) and keeps the authority's key in memory only.
//  - issue() writes "<directory>/<name>.crt" and "<name>.key" (mode 0600) for
//    a leaf valid one day for the given DNS names (and 127.0.0.1 when
//    asked), signed by the authority; `der` holds the leaf's DER bytes (for
//    pinning tests).
//  - Answers nullopt when the directory cannot be written or OpenSSL fails.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace services {

class TestCertificateAuthority {
 public:
  struct Leaf {
    std::string certificateFile;
    std::string privateKeyFile;
    std::vector<uint8_t> der;
  };

  static std::optional<TestCertificateAuthority> make(const std::string& directory);
  std::optional<Leaf> issue(const std::vector<std::string>& dnsNames, const std::string& name,
                            bool includeLoopbackAddress = true) const;

  const std::string& certificateFile() const { return certificateFile_; }
  const std::vector<uint8_t>& der() const { return der_; }

 private:
  struct Key;
  std::string directory_;
  std::string certificateFile_;
  std::vector<uint8_t> der_;
  std::shared_ptr<Key> key_;
};

}  // namespace services
