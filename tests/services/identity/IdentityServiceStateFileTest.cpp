// The identity service's state file: an account signed up with one service
// signs in with its password, refreshes its token and keeps its ID token
// valid with the next service on the same file (python plays the client);
// the file is JSON readable by python, private to its owner, and a file
// that is not the service's refuses to load and stays as it was. A service
// started afresh answers the account's refresh token as a deleted
// account's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "services/identity/IdentityService.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kKey = "state-file-key";

std::unique_ptr<services::IdentityService> startService(const std::string& stateFile,
                                                        std::string* error) {
  services::IdentityService::Options options;
  options.apiKeys = {kKey};
  options.scryptN = 1024;
  auto service = std::make_unique<services::IdentityService>(options);
  if (!service->useStateFile(stateFile, error)) return nullptr;
  if (!service->start()) {
    *error = "did not start";
    return nullptr;
  }
  return service;
}

// POSTs JSON to the service; prints the answer's status and body.
const char* const kPost = R"PY(
import json, sys, urllib.error, urllib.request
url, body = sys.argv[1], sys.argv[2]
request = urllib.request.Request(url, data=body.encode(), method='POST',
                                 headers={'Content-Type': 'application/json'})
try:
    with urllib.request.urlopen(request, timeout=60) as answer:
        print(answer.status, answer.read().decode())
except urllib.error.HTTPError as e:
    print(e.code, e.read().decode())
)PY";

std::string post(const services::IdentityService& service, const std::string& path,
                 const std::string& body) {
  auto result = morvi_test::runPython(kPost, {service.baseURL() + path + "?key=" + kKey, body});
  EXPECT_EQ(result.exitCode(), 0) << result.output;
  return result.output;
}

// The value of a string field of the JSON answer printed by post().
std::string field(const std::string& answer, const std::string& name) {
  auto result = morvi_test::runPython(
      "import json, sys\nprint(json.loads(sys.argv[1].split(' ', 1)[1])[sys.argv[2]], end='')",
      {answer, name});
  EXPECT_EQ(result.exitCode(), 0) << answer;
  return result.output;
}

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(IdentityServiceStateFileTest, AccountsTokensAndKeyOutliveTheService) {
  morvi_test::ScopedTempDir dir("identity state");
  const std::string file = (dir.path() / "identity.json").string();
  std::string error;
  std::string refreshToken, idToken, publicKey;
  {
    auto first = startService(file, &error);
    ASSERT_TRUE(first) << error;
    const auto signup = post(
        *first, "/identitytoolkit/v3/relyingparty/signupNewUser",
        R"({"email": "kept@example.com", "password": "a long secret", "returnSecureToken": true})");
    ASSERT_EQ(signup.rfind("200 ", 0), 0u) << signup;
    refreshToken = field(signup, "refreshToken");
    idToken = field(signup, "idToken");
    publicKey = first->publicKeyPEM();
    first->stop();
  }
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "the file holds the signing key";
  const auto shape = morvi_test::runPython(
      "import json, sys\n"
      "state = json.load(open(sys.argv[1]))\n"
      "print([a['email'] for a in state['accounts']], len(state['refreshTokens']))\n",
      {file});
  EXPECT_EQ(shape.output, "['kept@example.com'] 1\n");
  EXPECT_EQ(readFile(file).find("a long secret"), std::string::npos) << "only the hash is kept";

  auto second = startService(file, &error);
  ASSERT_TRUE(second) << error;
  EXPECT_EQ(second->publicKeyPEM(), publicKey);
  const auto refreshed =
      post(*second, "/v1/token",
           R"({"grantType": "refresh_token", "refreshToken": ")" + refreshToken + R"("})");
  EXPECT_EQ(refreshed.rfind("200 ", 0), 0u) << refreshed;
  const auto account = post(*second, "/identitytoolkit/v3/relyingparty/getAccountInfo",
                            R"({"idToken": ")" + idToken + R"("})");
  EXPECT_EQ(account.rfind("200 ", 0), 0u) << account;
  EXPECT_NE(account.find("kept@example.com"), std::string::npos) << account;
  const auto signin = post(*second, "/identitytoolkit/v3/relyingparty/verifyPassword",
                           R"({"email": "kept@example.com", "password": "a long secret"})");
  EXPECT_EQ(signin.rfind("200 ", 0), 0u) << signin;
  const auto wrong = post(*second, "/identitytoolkit/v3/relyingparty/verifyPassword",
                          R"({"email": "kept@example.com", "password": "not it"})");
  EXPECT_NE(wrong.find("INVALID_PASSWORD"), std::string::npos) << wrong;
  second->stop();

  // A service started afresh (its file gone) no longer has the account:
  // the account's refresh token is answered as a deleted account's, which
  // the client takes as the end of its user; what is no token of the
  // service's stays a malformed one.
  auto afresh = startService((dir.path() / "afresh.json").string(), &error);
  ASSERT_TRUE(afresh) << error;
  struct Case {
    std::string token, answer;
  };
  for (const Case& c : {Case{refreshToken, "400 USER_NOT_FOUND"},
                        Case{"nothing", "400 INVALID_REFRESH_TOKEN"},
                        Case{"nothing.", "400 INVALID_REFRESH_TOKEN"}}) {
    const auto answer = post(
        *afresh, "/v1/token",
        R"({"grantType": "refresh_token", "refreshToken": ")" + c.token + R"("})");
    const auto message = morvi_test::runPython(
        "import json, sys\n"
        "status, body = sys.argv[1].split(' ', 1)\n"
        "print(status, json.loads(body)['error']['message'], end='')\n",
        {answer});
    EXPECT_EQ(message.output, c.answer) << answer;
  }
}

TEST(IdentityServiceStateFileTest, AFileOfAnotherKindIsRefusedAndKept) {
  morvi_test::ScopedTempDir dir("identity other state");
  struct Case {
    std::string text;
    std::string reason;
  };
  for (const Case& c :
       {Case{"not json at all", ": not JSON"},
        Case{R"({"format": 7})", ": not a state file of this service (format 1)"},
        Case{R"({"format": 1, "accounts": []})", ": not a state file of this service: "}}) {
    const fs::path file = dir.path() / "identity.json";
    std::ofstream(file) << c.text;
    std::string error;
    auto service = startService(file.string(), &error);
    EXPECT_FALSE(service) << c.text;
    EXPECT_EQ(error.rfind(file.string() + c.reason, 0), 0u) << error;
    EXPECT_EQ(readFile(file), c.text);
  }
  std::string error;
  const std::string folder = (dir.path() / "no such folder" / "identity.json").string();
  EXPECT_FALSE(startService(folder, &error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

}  // namespace
