// Trust evaluation of server chains made by a throw-away authority: anchors,
// anchors-only, host names and addresses.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "os/security/Digest.h"
#include "os/security/Trust.h"
#include "services/http/TestCertificateAuthority.h"
#include "tests/support/TempDir.h"

namespace os::security {
namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The leaf that most cases use as the server is issued by the first authority, so anchor is its
// real root. otherAnchor is a root with the same subject name but from a separate authority, and
// unrelated is a certificate with a different name.
class TrustTest : public testing::Test {
 protected:
  void SetUp() override {
    authority = services::TestCertificateAuthority::make(dir.path());
    ASSERT_TRUE(authority);
    // The second authority gets a folder of its own, so the files of the two stay apart.
    std::filesystem::create_directories(dir.path() + "/other");
    otherAuthority = services::TestCertificateAuthority::make(dir.path() + "/other");
    ASSERT_TRUE(otherAuthority);
    auto issued = authority->issue({"api.vendor.example"}, "leaf", true);
    ASSERT_TRUE(issued);
    leaf = Certificate::createWithData(issued->der);
    ASSERT_NE(nullptr, leaf);
    anchor = Certificate::createWithData(authority->der());
    otherAnchor = Certificate::createWithData(otherAuthority->der());
    // Both authorities carry one subject name; an anchor under another name
    // shows that the system's anchors really come back.
    auto unrelatedLeaf = otherAuthority->issue({"unrelated.example"}, "unrelated", false);
    ASSERT_TRUE(unrelatedLeaf);
    unrelated = Certificate::createWithData(unrelatedLeaf->der);
  }

  // Builds a new trust for each call, so no anchors carry over between cases. A missing anchors
  // value means setAnchorCertificates is not called, and the system text stays in force even with
  // anchorsOnly true; an empty vector does call it and leaves nothing trusted. The result starts
  // as invalid, so an evaluation that wrote no verdict would not pass for one.
  SecTrustResultType evaluate(const std::string& host, std::string systemPEM,
                              std::optional<std::vector<CertificatePtr>> anchors,
                              bool anchorsOnly = true) {
    auto trust = Trust::createForSSLServer({leaf}, host, std::move(systemPEM));
    if (anchors) {
      EXPECT_EQ(errSecSuccess, trust->setAnchorCertificates(*anchors));
    }
    EXPECT_EQ(errSecSuccess, trust->setAnchorCertificatesOnly(anchorsOnly));
    SecTrustResultType result = kSecTrustResultInvalid;
    EXPECT_EQ(errSecSuccess, trust->evaluate(&result));
    return result;
  }

  // Members are initialised in the order they are declared, so dirHolder must stand before dir,
  // which copies its path.
  morvi_test::ScopedTempDir dirHolder{"trust-test"};
  struct {
    std::string path() const { return root; }
    std::string root;
  } dir{dirHolder.path().string()};
  std::optional<services::TestCertificateAuthority> authority, otherAuthority;
  CertificatePtr leaf, anchor, otherAnchor, unrelated;
};

TEST_F(TrustTest, ChainAndHostNameAreCheckedAgainstTheAnchorsInForce) {
  const std::string systemPEM = readFile(authority->certificateFile());
  const std::string otherPEM = readFile(otherAuthority->certificateFile());
  const auto ok = kSecTrustResultUnspecified;
  const auto bad = kSecTrustResultRecoverableTrustFailure;
  struct Case {
    const char* what;
    std::string host;
    std::string system;
    std::optional<std::vector<CertificatePtr>> anchors;
    bool anchorsOnly;
    SecTrustResultType expected;
  };
  // Neighbouring rows differ in little, so a changed verdict points at one cause. With otherPEM as
  // the system text the leaf fails, and adding its real root as an anchor makes it pass.
  // otherAnchor has the right issuer name but still fails, so a matching name alone is not enough.
  const std::vector<Case> cases = {
      {"system anchors", "api.vendor.example", systemPEM, std::nullopt, true, ok},
      {"system lacks the root", "api.vendor.example", otherPEM, std::nullopt, true, bad},
      {"given anchor", "api.vendor.example", otherPEM, std::vector{anchor}, true, ok},
      {"given anchors replace the system's", "api.vendor.example", systemPEM,
       std::vector{otherAnchor}, true, bad},
      {"system's added back", "api.vendor.example", systemPEM, std::vector{unrelated}, false, ok},
      {"only an unrelated anchor", "api.vendor.example", systemPEM, std::vector{unrelated}, true,
       bad},
      {"empty anchor set", "api.vendor.example", systemPEM, std::vector<CertificatePtr>{}, true,
       bad},
      {"wrong host even with the right anchor", "evil.vendor.example", "", std::vector{anchor},
       true, bad},
      {"no host at all", "", "", std::vector{anchor}, true, bad},
      {"loopback address in the certificate", "127.0.0.1", "", std::vector{anchor}, true, ok},
      {"other address", "127.0.0.2", "", std::vector{anchor}, true, bad},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, evaluate(c.host, c.system, c.anchors, c.anchorsOnly)) << c.what;
  }
}

TEST_F(TrustTest, ARootIsNoServerAndGarbageIsNoCertificate) {
  // The root is both the server certificate and its own anchor, so the chain does end in something
  // trusted, yet it is refused as a server for this host. evaluate still returns errSecSuccess:
  // the status says that the evaluation ran, and the verdict is in result.
  auto trust = Trust::createForSSLServer({anchor}, "api.vendor.example", "");
  ASSERT_EQ(errSecSuccess, trust->setAnchorCertificates({anchor}));
  SecTrustResultType result;
  ASSERT_EQ(errSecSuccess, trust->evaluate(&result));
  EXPECT_EQ(kSecTrustResultRecoverableTrustFailure, result);

  EXPECT_EQ(nullptr, Certificate::createWithData({}));
  // These bytes are well-formed DER, a sequence holding the integer 0, so the refusal rests on the
  // structure not being a certificate.
  EXPECT_EQ(nullptr, Certificate::createWithData({0x30, 0x03, 0x02, 0x01, 0x00}));
  os::Data padded = authority->der();
  // One byte after a valid certificate must be refused, which a parser that merely stops at the
  // end of the structure would miss.
  padded.push_back(0);
  EXPECT_EQ(nullptr, Certificate::createWithData(padded));
  EXPECT_NE(std::string::npos, leaf->subjectSummary().find("api.vendor.example"));

  // With no certificate to judge there is no verdict, so the call itself reports the error.
  auto empty = Trust::createForSSLServer({}, "api.vendor.example", "");
  EXPECT_EQ(errSecParam, empty->evaluate(&result));
}

// Certificates are parsed once, when made, and every evaluation reads that
// parsed form; each evaluation still checks the chain against the anchors in
// force at that moment.
TEST_F(TrustTest, ACertificateIsParsedOnceAndEveryEvaluationStillChecks) {
  // Equal pointers show that both calls return one parsed object. Two nulls would be equal as
  // well, which the next line rules out.
  EXPECT_EQ(leaf->x509(), leaf->x509());
  ASSERT_NE(nullptr, leaf->x509());

  // A certificate a TLS library parsed already is taken as it is, with its
  // DER bytes, and outlives the caller's own reference.
  const unsigned char* bytes = leaf->data().data();
  X509* parsed = d2i_X509(nullptr, &bytes, static_cast<long>(leaf->data().size()));
  ASSERT_NE(nullptr, parsed);
  auto fromHandshake = Certificate::createWithX509(parsed);
  // Released before the checks below, so they hold only if createWithX509 took a reference of its
  // own. From here on parsed serves just as an address to compare.
  X509_free(parsed);
  ASSERT_NE(nullptr, fromHandshake);
  EXPECT_EQ(parsed, fromHandshake->x509().get());
  EXPECT_EQ(leaf->data(), fromHandshake->data());
  EXPECT_EQ(nullptr, Certificate::createWithX509(nullptr));
  // Made from bytes alone (no parsed form kept): parsed when evaluated.
  auto bare = std::make_shared<const Certificate>(authority->der());
  // make_shared goes round createWithData and its refusal of bad bytes, so a Certificate that
  // cannot be parsed can exist; its x509() is null.
  auto garbage = std::make_shared<const Certificate>(os::Data{0x30, 0x03, 0x02, 0x01, 0x00});
  EXPECT_EQ(nullptr, garbage->x509());

  struct Case {
    const char* what;
    CertificatePtr server;
    std::vector<CertificatePtr> anchors;
    SecTrustResultType expected;
  };
  const std::vector<Case> cases = {
      {"handshake's certificate, its root", fromHandshake, {anchor}, kSecTrustResultUnspecified},
      {"handshake's certificate, another root", fromHandshake, {otherAnchor},
       kSecTrustResultRecoverableTrustFailure},
      {"root made from bytes alone", leaf, {bare}, kSecTrustResultUnspecified},
      {"an anchor that is no certificate", leaf, {garbage}, kSecTrustResultRecoverableTrustFailure},
  };
  for (const auto& c : cases) {
    auto trust = Trust::createForSSLServer({c.server}, "api.vendor.example", "");
    // The same trust, its anchors changed between evaluations: each one
    // answers for the anchors in force then.
    for (const auto& anchors : {c.anchors, std::vector{anchor}, c.anchors}) {
      ASSERT_EQ(errSecSuccess, trust->setAnchorCertificates(anchors));
      SecTrustResultType result = kSecTrustResultInvalid;
      ASSERT_EQ(errSecSuccess, trust->evaluate(&result));
      // The vectors compare by pointer, so {bare} differs from {anchor} although both hold the
      // same root; the expected verdict is the same either way.
      EXPECT_EQ(anchors == c.anchors ? c.expected : kSecTrustResultUnspecified, result) << c.what;
    }
  }
  // An unreadable server certificate fails the call, unlike the unreadable anchor above, which is
  // accepted and simply trusts nothing.
  auto unparsable = Trust::createForSSLServer({garbage}, "api.vendor.example", "");
  ASSERT_EQ(errSecSuccess, unparsable->setAnchorCertificates({anchor}));
  SecTrustResultType result;
  EXPECT_EQ(errSecParam, unparsable->evaluate(&result));

  // A shared text of trusted certificates stands for the system's, as a
  // copied one does; none at all trusts nothing.
  auto shared = std::make_shared<const std::string>(readFile(authority->certificateFile()));
  // No anchors are set here, so the text alone decides the verdict.
  for (const auto& [text, expected] :
       std::vector<std::pair<std::shared_ptr<const std::string>, SecTrustResultType>>{
           {shared, kSecTrustResultUnspecified},
           {nullptr, kSecTrustResultRecoverableTrustFailure}}) {
    auto trust = Trust::createForSSLServer({fromHandshake}, "api.vendor.example", text);
    ASSERT_EQ(errSecSuccess, trust->evaluate(&result));
    EXPECT_EQ(expected, result);
  }
}

// The empty input is covered too, as it has a defined digest of full length.
TEST(DigestTest, KnownVectors) {
  auto hex = [](const os::Data& d) {
    std::string s;
    char buf[3];
    for (uint8_t b : d) {
      // The width of two keeps leading zeros, as in the "0d" of the empty digest; buf has room for
      // two digits and the terminator.
      snprintf(buf, sizeof buf, "%02x", b);
      s += buf;
    }
    return s;
  };
  EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", hex(sha1("abc")));
  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", hex(sha256("abc")));
  EXPECT_EQ("da39a3ee5e6b4b0d3255bfef95601890afd80709", hex(sha1("")));
}

}  // namespace
}  // namespace os::security
