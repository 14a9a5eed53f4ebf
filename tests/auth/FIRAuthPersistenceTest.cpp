// The saved user survives a crash: a child process saving the current user
// in a loop is killed with SIGKILL at random moments, and the saved user is
// whole afterwards. And no token reaches the log of a run that signs up,
// refreshes and signs out.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string_view>

#include "UserTestSupport.h"
#include "os/foundation/FileManager.h"

extern char** environ;

namespace {

constexpr const char* kChildEnv = "MORVI_AUTH_SAVING_CHILD_KEYCHAIN";

class FIRAuthPersistenceTest : public authtest::UserTest {
 protected:
  // A user with every field set, its display name carrying the save number.
  static FIRUserPtr numberedUser(int n, const std::string& apiKey) {
    using os::ArchiveNode;
    auto text = [](std::string s) { return ArchiveNode::of(os::Value(std::move(s))); };
    ArchiveNode service = ArchiveNode::object(
        kFIRSecureTokenServiceClassName,
        {{"refreshToken", text("refresh-" + std::to_string(n))},
         {"accessToken", text("access-" + std::to_string(n))},
         {"accessTokenExpirationDate", ArchiveNode::of(os::Value(os::Date{1.9e9}))}});
    std::map<std::string, ArchiveNode, std::less<>> providers;
    for (int i = 0; i < 20; ++i) {
      providers["idp" + std::to_string(i)] = ArchiveNode::object(
          kFIRUserInfoImplClassName, {{"providerID", text("idp" + std::to_string(i))},
                                      {"userID", text(std::string(40, 'u'))}});
    }
    ArchiveNode node = ArchiveNode::object(
        kFIRUserClassName, {{"userID", text("crash-user")},
                            {"anonymous", ArchiveNode::of(os::Value(false))},
                            {"hasEmailPassword", ArchiveNode::of(os::Value(true))},
                            {"displayName", text("save-" + std::to_string(n))},
                            {"providerData", ArchiveNode::dictionary(std::move(providers))},
                            {"APIKey", text(apiKey)},
                            {"tokenService", std::move(service)}});
    return FIRUser::initWithCoder(node);
  }
};

// Run only as the child of the test below.
TEST_F(FIRAuthPersistenceTest, DISABLED_SavesTheCurrentUserInALoop) {
  const char* keychain = getenv(kChildEnv);
  ASSERT_NE(keychain, nullptr);
  os::security::Keychain::setStoreDirectory(keychain);
  auto auth = authFor(makeApp("crash"));
  ASSERT_NE(nullptr, auth);
  for (int n = 1;; ++n) {
    auto user = numberedUser(n, authtest::kAPIKey);
    os::ErrorPtr error;
    bool saved = onWorkQueue([&] { return auth->updateCurrentUser(user, false, true, &error); });
    if (!saved) {
      printf("failed %d\n", n);
      fflush(stdout);
      return;
    }
    printf("saved %d\n", n);
    fflush(stdout);
  }
}

TEST_F(FIRAuthPersistenceTest, AChildKilledWhileSavingLeavesAWholeUser) {
  std::string keychain = root_ + "/keychain";
  std::mt19937 random(20261213);
  for (int run = 0; run < 5; ++run) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::string filter =
        "--gtest_filter=FIRAuthPersistenceTest.DISABLED_SavesTheCurrentUserInALoop";
    std::vector<std::string> argv = {self, filter, "--gtest_also_run_disabled_tests"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // The child is killed, so it never removes what it makes: its temporary
    // folders go inside this test's own, which this process removes.
    const std::string childTemp = root_ + "/child-tmp";
    std::filesystem::create_directories(childTemp);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).substr(0, 7) != "TMPDIR=") env.emplace_back(*e);
    }
    env.push_back("TMPDIR=" + childTemp);
    env.push_back(std::string(kChildEnv) + "=" + keychain);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, self.c_str(), &actions, nullptr, args.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);

    // Kill it after a random number of finished saves (read from its output).
    int killAfter = std::uniform_int_distribution<int>(3, 40)(random);
    FILE* out = fdopen(pipeFds[0], "r");
    char line[256];
    int last = 0;
    while (last < killAfter && fgets(line, sizeof line, out)) sscanf(line, "saved %d", &last);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    while (fgets(line, sizeof line, out)) sscanf(line, "saved %d", &last);
    fclose(out);
    ASSERT_TRUE(WIFSIGNALED(status)) << "run " << run;
    ASSERT_GE(last, 1) << "run " << run;

    // On reopen the saved user is whole: the last one saved or the next.
    auto auth = authFor(makeApp("crash"));
    ASSERT_NE(nullptr, auth);
    auto user = auth->currentUser();
    ASSERT_TRUE(user) << "run " << run;
    auto name = user->displayName().value_or("");
    EXPECT_TRUE(name == "save-" + std::to_string(last) ||
                name == "save-" + std::to_string(last + 1))
        << name << " after " << last;
    EXPECT_EQ(user->providerData().size(), 20u);
    EXPECT_EQ(user->refreshToken(), "refresh-" + name.substr(5));
  }
}

// No ID token, refresh token or code in any log line of a run that signs
// up, refreshes and signs out (judged by grep).
TEST_F(FIRAuthPersistenceTest, NoTokenReachesTheLog) {
  auto auth = authFor(makeApp("quiet"));
  ASSERT_NE(nullptr, auth);
  auto user = signedUpUser(auth, freshEmail("quiet"));
  ASSERT_TRUE(user);
  std::vector<std::string> secrets{user->rawAccessToken(), user->refreshToken()};
  ASSERT_TRUE(onWorkQueue([&] { return auth->updateCurrentUser(user, false, true, nullptr); }));
  advanceServiceClock(1);  // the refresh brings a token of its own
  std::atomic<bool> done{false};
  auth->getTokenForcingRefresh(true, [&](const auto& token, const auto&) {
    if (token) secrets.push_back(*token);
    done = true;
  });
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return done.load(); }, 30));
  secrets.push_back(user->refreshToken());
  // A malformed-token error carries its token for the caller only.
  os::ErrorPtr error;
  FIRUser::parseIDToken("not.a.token-secret-part", &error);
  secrets.push_back("token-secret-part");
  ASSERT_TRUE(auth->signOut(nullptr));
  settle();
  ASSERT_GE(lines().size(), 3u) << "the run logs something";

  std::string logFile = root_ + "/run.log", patterns = root_ + "/secrets";
  {
    std::ofstream log(logFile);
    for (const auto& line : lines()) log << line.text() << "\n";
    std::ofstream pattern(patterns);
    for (const auto& s : secrets) pattern << s << "\n";
  }
  auto grep = morvi_test::runTool({"/usr/bin/grep", "-F", "-c", "-f", patterns, logFile});
  EXPECT_EQ(grep.exitCode(), 1) << grep.output;
}

// A store that can no longer be opened is named in the start-up log line by
// the keychain call and its status, and none of the saved user's tokens
// appear anywhere in the log (judged by grep).
TEST_F(FIRAuthPersistenceTest, ADamagedStoreIsNamedInTheStartUpLogWithoutAToken) {
  auto auth = authFor(makeApp("damaged"));
  ASSERT_NE(nullptr, auth);
  auto user = signedUpUser(auth, freshEmail("damaged"));
  ASSERT_TRUE(user);
  const std::vector<std::string> secrets{user->rawAccessToken(), user->refreshToken()};
  ASSERT_TRUE(onWorkQueue([&] { return auth->updateCurrentUser(user, false, true, nullptr); }));
  settle();

  // One bit flipped in the middle of the sealed store.
  const std::string store = os::security::Keychain::storePath();
  auto sealed = os::FileManager::readFile(store);
  ASSERT_TRUE(sealed && sealed->size() > 64);
  (*sealed)[sealed->size() / 2] ^= 0x01;
  ASSERT_TRUE(os::FileManager::writeAtomically(store, *sealed, nullptr, 0600));

  authFor(makeApp("damaged-again"));
  settle();
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return countCode("I-AUT000001") >= 1; }, 20));
  std::vector<std::string> startUp;
  for (const auto& line : lines())
    if (line.code == "I-AUT000001") startUp.push_back(line.text());
  ASSERT_EQ(startUp.size(), 1u);
  EXPECT_NE(startUp[0].find("17995"), std::string::npos) << startUp[0];
  EXPECT_NE(startUp[0].find("SecItemCopyMatching (-26275)"), std::string::npos) << startUp[0];

  std::string logFile = root_ + "/run.log", patterns = root_ + "/secrets";
  {
    std::ofstream log(logFile);
    for (const auto& line : lines()) log << line.text() << "\n";
    std::ofstream pattern(patterns);
    for (const auto& s : secrets) pattern << s << "\n";
  }
  auto grep = morvi_test::runTool({"/usr/bin/grep", "-F", "-c", "-f", patterns, logFile});
  EXPECT_EQ(grep.exitCode(), 1) << grep.output;
}

}  // namespace
