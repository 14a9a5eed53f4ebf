// The program itself, headless from this build, with the loopback identity
// service and the loopback database (both over TLS with a test authority,
// their vendor host names given the loopback address and, for the identity
// service, its port through the hosts file): the login screen opened by the
// program option creates an account, the next launch loads the saved user
// and the database connection authenticates with that user's token.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "os/foundation/Base64.h"
#include "os/foundation/JSON.h"
#include "services/database/DatabaseServer.h"
#include "services/http/TestCertificateAuthority.h"
#include "services/identity/IdentityService.h"
#include "tests/support/ExternalTool.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kDatabaseHost = "morvi-local.morvi.test";
constexpr const char* kAPIKey = "local-api-key-0000000000";

class LoginScreenProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(morvi_test::tempDir()) / ("morvi login " + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bundle");
    fs::create_directories(dir_ / "ca");
    authority_ = services::TestCertificateAuthority::make((dir_ / "ca").string());
    ASSERT_TRUE(authority_);
    auto leaf = authority_->issue(
        {kDatabaseHost, "www.rudivozeapis.com", "securetoken.rudivozeapis.com"}, "stand-ins");
    ASSERT_TRUE(leaf);

    services::IdentityService::Options identityOptions;
    identityOptions.certificateFile = leaf->certificateFile;
    identityOptions.privateKeyFile = leaf->privateKeyFile;
    identityOptions.apiKeys = {kAPIKey};
    identityOptions.scryptN = 1024;
    identity_ = std::make_unique<services::IdentityService>(identityOptions);
    ASSERT_TRUE(identity_->start());

    services::DatabaseServer::Options databaseOptions;
    databaseOptions.certificateFile = leaf->certificateFile;
    databaseOptions.privateKeyFile = leaf->privateKeyFile;
    databaseOptions.identityPublicKeyPEM = identity_->publicKeyPEM();
    databaseOptions.identityProjectID = "morvi-local";
    // A picture for announcements, served by the database server itself.
    fs::create_directories(dir_ / "files");
    fs::copy_file(MORVI_SOURCE_DIR "/resources/images/check.png", dir_ / "files" / "picture.png");
    databaseOptions.filesDirectory = (dir_ / "files").string();
    database_ = std::make_unique<services::DatabaseServer>(databaseOptions);
    ASSERT_TRUE(database_->start());

    // The app's bundle, its database address naming the server's port.
    for (const auto& entry : fs::directory_iterator(MORVI_SOURCE_DIR "/resources")) {
      if (entry.path().filename() == "RarivuService-Info.plist") continue;
      fs::create_symlink(entry.path(), dir_ / "bundle" / entry.path().filename());
    }
    auto rewrite = morvi_test::runPython(
        "import plistlib, sys\n"
        "info = plistlib.load(open(sys.argv[1], 'rb'))\n"
        "info['DATABASE_URL'] = 'https://%s:%s' % (sys.argv[3], sys.argv[4])\n"
        "plistlib.dump(info, open(sys.argv[2], 'wb'))\n",
        {std::string(MORVI_SOURCE_DIR "/resources") + "/RarivuService-Info.plist",
         (dir_ / "bundle" / "RarivuService-Info.plist").string(), kDatabaseHost,
         std::to_string(database_->port())});
    ASSERT_EQ(rewrite.exitCode(), 0) << rewrite.output;
    // The identity URLs carry no port: the hosts file gives it.
    const std::string identityPort = std::to_string(identity_->port());
    std::ofstream(dir_ / "hosts") << "127.0.0.1 " << kDatabaseHost
                                  << " www.rudivozeapis.com:" << identityPort
                                  << " securetoken.rudivozeapis.com:" << identityPort << "\n";
  }
  void TearDown() override {
    database_.reset();
    identity_.reset();
    fs::remove_all(dir_);
  }

  morvi_test::ToolResult morvi(const std::string& script, std::vector<std::string> more = {}) {
    const fs::path file = dir_ / "script.morvi";
    std::ofstream(file) << script;
    std::vector<std::string> argv{MORVI_PROGRAM, "--headless",
                                  "--script",    file.string(),
                                  "--container", (dir_ / "data").string(),
                                  "--resources", (dir_ / "bundle").string()};
    argv.insert(argv.end(), more.begin(), more.end());
    setenv("MORVI_HOSTS_FILE", (dir_ / "hosts").c_str(), 1);
    setenv("MORVI_EXTRA_CA_FILE", authority_->certificateFile().c_str(), 1);
    auto result = morvi_test::runTool(argv);
    unsetenv("MORVI_HOSTS_FILE");
    unsetenv("MORVI_EXTRA_CA_FILE");
    return result;
  }

  // Creates the account through the login screen, opened by the program
  // option, with the password "a long secret".
  morvi_test::ToolResult createAccount(const std::string& email) {
    return morvi("type userTextField " + email +
                     "\n"
                     "type passwordTextField \"a long secret\"\n"
                     "tap loginButton\n"
                     "within 60 expect user " +
                     email + "\n",
                 {"--open-screen", "LoginScreenVC"});
  }

  size_t identityRequests(const std::string& endpoint) const {
    size_t n = 0;
    for (const auto& r : identity_->requests()) n += r.path.ends_with(endpoint);
    return n;
  }

  // Watches the database server from a thread (real time, at most 90 s):
  // remembers whether any watch was ever accepted and, when asked to,
  // publishes the announcement as soon as the app watches.
  struct Publisher {
    std::atomic<bool> stop{false}, sawListen{false};
    std::thread thread;
  };
  void publishWhileWatched(Publisher& p, bool publish) {
    p.thread = std::thread([this, &p, publish] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
      while (!p.stop && std::chrono::steady_clock::now() < deadline) {
        if (!database_->listens().empty()) {
          p.sawListen = true;
          if (publish) {
            database_->write(
                "morvi-local", "/Messages/Notification",
                os::Dictionary{{"text", "Signed-in readers only"},
                               {"image", "https://" + std::string(kDatabaseHost) + ":" +
                                             std::to_string(database_->port()) + "/picture.png"},
                               {"notificationMark", "true"}});
            return;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  static void stopPublisher(Publisher& p) {
    p.stop = true;
    if (p.thread.joinable()) p.thread.join();
  }

  fs::path dir_;
  std::optional<services::TestCertificateAuthority> authority_;
  std::unique_ptr<services::IdentityService> identity_;
  std::unique_ptr<services::DatabaseServer> database_;
};

TEST_F(LoginScreenProgramTest, CreatesAnAccountThatTheNextLaunchUsesForTheDatabase) {
  const std::string email = "login.screen@morvi.example";
  // Empty fields: the client refuses the missing password itself.
  const auto empty = morvi(
      "tap loginButton\n"
      "wait 1\n"
      "expect user none\n",
      {"--open-screen", "LoginScreenVC"});
  ASSERT_EQ(empty.exitCode(), 0) << empty.output;
  EXPECT_TRUE(identity_->requests().empty());

  const auto created = createAccount(email);
  ASSERT_EQ(created.exitCode(), 0) << created.output;
  const std::string uid = identity_->localIDForEmail(email);
  ASSERT_FALSE(uid.empty()) << "the service holds the account";
  EXPECT_EQ(identityRequests("signupNewUser"), 1u);
  // The password never reaches the app's output.
  EXPECT_EQ(created.output.find("a long secret"), std::string::npos) << created.output;
  // The screen is made once the platform core is configured: its model
  // finds the database.
  EXPECT_EQ(created.output.find("no database"), std::string::npos) << created.output;

  // The next launch: the saved user is loaded from the keychain, and the
  // database connection signs in with that user's ID token. The watch is
  // asked for only once the sign-in is answered, so the announcement it
  // brings shows that the connection got that far.
  Publisher publisher;
  publishWhileWatched(publisher, true);
  const auto next = morvi("within 30 expect user " + email +
                          "\n"
                          "wait 1\n"
                          "expect title \"My Alarms\"\n"
                          "tap info\n"
                          "expect title About\n"
                          "within 60 expect text notificationLabel \"Signed-in readers only\"\n"
                          "expect user " +
                          email + "\n");
  stopPublisher(publisher);
  ASSERT_EQ(next.exitCode(), 0) << next.output;
  EXPECT_EQ(identityRequests("signupNewUser"), 1u);
  bool authenticated = false;
  for (const auto& request : database_->requests()) {
    if (request.action != "auth") continue;
    const std::string token = request.body["cred"].asString();
    const size_t first = token.find('.'), second = token.find('.', first + 1);
    auto payload = os::Base64::decodeURL(token.substr(first + 1, second - first - 1));
    ASSERT_TRUE(payload);
    os::Value claims = os::JSON::parse(std::string(payload->begin(), payload->end()));
    authenticated = authenticated || claims["user_id"].asString() == uid;
  }
  ASSERT_GE(database_->requestCount("auth"), 1u);
  EXPECT_TRUE(authenticated) << "the database connection authenticated as the new user";
}

// With the whole database readable by signed-in users only, the database
// takes the saved user's ID token: without a user the app's watch on the
// root is refused; with one it is accepted, and an announcement published
// while the app watches reaches the about screen.
TEST_F(LoginScreenProgramTest, TheDatabaseLetsTheSignedInUserRead) {
  using Access = services::DatabaseServer::Access;
  database_->setRule("morvi-local", "/", Access::Authenticated, Access::Authenticated);

  // No user: the watch is asked for and refused.
  Publisher refused;
  publishWhileWatched(refused, false);
  const auto anonymous = morvi(
      "wait 1\n"
      "expect title \"My Alarms\"\n"
      "expect user none\n"
      // Real time for the connection to ask for the watch and be refused;
      // nothing on screen shows it, and a loaded machine needs seconds.
      "pause 10\n");
  stopPublisher(refused);
  ASSERT_EQ(anonymous.exitCode(), 0) << anonymous.output;
  EXPECT_GE(database_->requestCount("q"), 1u);
  EXPECT_EQ(database_->requestCount("auth"), 0u);
  EXPECT_FALSE(refused.sawListen) << "a watch without a user was accepted";

  const std::string email = "reader@morvi.example";
  const auto created = createAccount(email);
  ASSERT_EQ(created.exitCode(), 0) << created.output;

  // The saved user: the watch is accepted and the announcement shows.
  Publisher accepted;
  publishWhileWatched(accepted, true);
  const auto reader = morvi("within 30 expect user " + email +
                            "\n"
                            "wait 1\n"
                            "expect title \"My Alarms\"\n"
                            "tap info\n"
                            "expect title About\n"
                            "within 60 expect text notificationLabel \"Signed-in readers only\"\n");
  stopPublisher(accepted);
  ASSERT_EQ(reader.exitCode(), 0) << reader.output;
  EXPECT_TRUE(accepted.sawListen);
  EXPECT_GE(database_->requestCount("auth"), 1u);
}

TEST_F(LoginScreenProgramTest, AnUnknownScreenIsRefusedBeforeLaunch) {
  const auto result = morvi("wait 1\n", {"--open-screen", "AlarmsListVC"});
  EXPECT_EQ(result.exitCode(), 2);
  EXPECT_NE(result.output.find("--open-screen takes LoginScreenVC or ViewControllerRudivoze"),
            std::string::npos)
      << result.output;
}

}  // namespace
