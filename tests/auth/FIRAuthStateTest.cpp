// The auth object's state changes and its stores: auth-state against
// ID-token listeners, sign-out, the keychain store (current and legacy
// items) and the switch to a shared access group.
#include <gtest/gtest.h>

#include <cstring>

#include "UserTestSupport.h"
#include "auth/FIRAuthKeychain.h"
#include "auth/FIRAuthStoredUserManager.h"

namespace {

using namespace os::security;

class FIRAuthStateTest : public authtest::UserTest {};

TEST_F(FIRAuthStateTest, AuthStateAndIDTokenListeners) {
  auto auth = authFor(makeApp("listeners"));
  ASSERT_NE(nullptr, auth);
  std::vector<std::string> stateCalls, tokenCalls, removedCalls;
  auto name = [](const FIRUserPtr& user) { return user ? user->uid() : std::string("nil"); };
  auth->addAuthStateDidChangeListener(
      [&](const auto&, const FIRUserPtr& user) { stateCalls.push_back(name(user)); });
  auth->addIDTokenDidChangeListener(
      [&](const auto&, const FIRUserPtr& user) { tokenCalls.push_back(name(user)); });
  auto removed = auth->addIDTokenDidChangeListener(
      [&](const auto&, const FIRUserPtr& user) { removedCalls.push_back(name(user)); });
  EXPECT_THROW(auth->addIDTokenDidChangeListener(nullptr), os::Exception);
  settle();
  auth->removeIDTokenDidChangeListener(removed);

  auto a = signedUpUser(auth, freshEmail("listener.a"));
  auto b = signedUpUser(auth, freshEmail("listener.b"));
  ASSERT_TRUE(a && b);
  struct Step {
    const char* name;
    std::function<void()> run;
    std::vector<std::string> state, token;  // calls this step adds
  } steps[] = {
      {"registered", [] {}, {"nil"}, {"nil"}},
      {"sign in A",
       [&] { onWorkQueue([&] { return auth->updateCurrentUser(a, false, true, nullptr); }); },
       {a->uid()},
       {a->uid()}},
      {"the same object again",
       [&] { onWorkQueue([&] { return auth->updateCurrentUser(a, false, true, nullptr); }); },
       {},
       {}},
      {"A's token refreshed",
       [&] {
         advanceServiceClock(1);  // the refresh brings a token of its own
         token(a, true);
       },
       {},
       {a->uid()}},
      {"sign in B",
       [&] { onWorkQueue([&] { return auth->updateCurrentUser(b, false, true, nullptr); }); },
       {b->uid()},
       {b->uid()}},
      {"forced sign-out of another user",
       [&] { onWorkQueue([&] { return auth->signOutByForceWithUserID(a->uid(), nullptr); }); },
       {},
       {}},
      {"sign out", [&] { EXPECT_TRUE(auth->signOut(nullptr)); }, {"nil"}, {"nil"}},
      {"sign out again", [&] { EXPECT_TRUE(auth->signOut(nullptr)); }, {}, {}},
  };
  std::vector<std::string> wantState, wantToken;
  for (auto& step : steps) {
    step.run();
    settle();
    wantState.insert(wantState.end(), step.state.begin(), step.state.end());
    wantToken.insert(wantToken.end(), step.token.begin(), step.token.end());
    EXPECT_EQ(stateCalls, wantState) << step.name;
    EXPECT_EQ(tokenCalls, wantToken) << step.name;
  }
  EXPECT_EQ(removedCalls, std::vector<std::string>{"nil"}) << "only its registration call";
}

TEST_F(FIRAuthStateTest, KeychainItemsAndTheirLegacyNaming) {
  FIRAuthKeychain keychain("svc");
  auto bytes = [](const char* s) { return os::Data(s, s + strlen(s)); };
  os::ErrorPtr error;
  // Writing twice updates the item.
  ASSERT_TRUE(keychain.setData(bytes("one"), "k", &error));
  ASSERT_TRUE(keychain.setData(bytes("two"), "k", &error))
      << (error ? error->localizedDescription() : "no error");
  EXPECT_EQ(keychain.dataForKey("k", &error), bytes("two"));
  EXPECT_EQ(Keychain::password("svc", "rudivoze_auth_1_k"), bytes("two"));

  // A legacy item moves to the current naming at its first read.
  ASSERT_EQ(errSecSuccess, SecItemAdd({{kSecClass, kSecClassGenericPassword},
                                       {kSecAttrAccount, "old"},
                                       {kSecAttrService, "anything"},
                                       {kSecValueData, os::Value(bytes("legacy"))}}));
  EXPECT_EQ(keychain.dataForKey("old", &error), bytes("legacy"));
  EXPECT_EQ(Keychain::password("svc", "rudivoze_auth_1_old"), bytes("legacy"));
  EXPECT_FALSE(Keychain::password("anything", "old"));
  EXPECT_EQ(keychain.dataForKey("old", &error), bytes("legacy"));

  // A key absent in both namings: nil without error, the legacy naming
  // probed once per keychain object.
  EXPECT_FALSE(keychain.dataForKey("none", &error));
  EXPECT_EQ(error, nullptr);
  SecItemAdd({{kSecClass, kSecClassGenericPassword},
              {kSecAttrAccount, "none"},
              {kSecAttrService, "late"},
              {kSecValueData, os::Value(bytes("late"))}});
  EXPECT_FALSE(keychain.dataForKey("none", &error));
  EXPECT_EQ(FIRAuthKeychain("svc").dataForKey("none", &error), bytes("late"));

  // Removing a missing key succeeds; an empty key throws everywhere.
  EXPECT_TRUE(keychain.removeDataForKey("never-there", &error));
  EXPECT_THROW(keychain.dataForKey("", &error), os::Exception);
  EXPECT_THROW(keychain.setData(bytes("x"), "", &error), os::Exception);
  EXPECT_THROW(keychain.removeDataForKey("", &error), os::Exception);

  // Two items matching one read are an error with status 0.
  for (const char* group : {"g1", "g2"}) {
    SecItemAdd({{kSecClass, kSecClassGenericPassword},
                {kSecAttrAccount, "rudivoze_auth_1_twice"},
                {kSecAttrService, "svc"},
                {kSecAttrAccessGroup, group},
                {kSecValueData, os::Value(bytes(group))}});
  }
  EXPECT_FALSE(keychain.dataForKey("twice", &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 17995);
  EXPECT_NE(os::Value(error->userInfo).description().find("SecItemCopyMatching (0)"),
            std::string::npos);
}

TEST_F(FIRAuthStateTest, TheAccessGroupSwitch) {
  auto app = makeApp("groups");
  auto auth = authFor(app);
  ASSERT_NE(nullptr, auth);
  auto local = signedUpUser(auth, freshEmail("local"));
  auto shared = signedUpUser(auth, freshEmail("shared"));
  ASSERT_TRUE(local && shared);
  ASSERT_TRUE(onWorkQueue([&] { return auth->updateCurrentUser(local, false, true, nullptr); }));
  std::string service = std::string("rudivoze_auth_") + authtest::kAppID;
  ASSERT_TRUE(Keychain::password(service, "rudivoze_auth_1_groups_rudivoze_user"));

  FIRAuthStoredUserManager manager(service);
  ASSERT_TRUE(manager.setStoredUser(shared, "team.group", authtest::kAPIKey, nullptr));
  // With a group: its stored user becomes current; the default entry goes.
  os::ErrorPtr error;
  ASSERT_TRUE(onWorkQueue([&] { return auth->useUserAccessGroup("team.group", &error); }));
  ASSERT_NE(nullptr, auth->currentUser());
  EXPECT_EQ(auth->currentUser()->uid(), shared->uid());
  EXPECT_FALSE(Keychain::password(service, "rudivoze_auth_1_groups_rudivoze_user"));
  EXPECT_EQ(manager.getStoredUserAccessGroupWithError(nullptr), "team.group");
  // A new auth object for the app starts from the group, not the default store.
  auto again = authFor(app);
  ASSERT_NE(nullptr, again);
  EXPECT_EQ(again->userAccessGroup(), "team.group");
  ASSERT_NE(nullptr, again->currentUser());
  EXPECT_EQ(again->currentUser()->uid(), shared->uid());
  // Back to nil: the default store is read again (now empty) and the group
  // forgotten.
  ASSERT_TRUE(onWorkQueue([&] { return auth->useUserAccessGroup(std::nullopt, &error); }));
  EXPECT_EQ(auth->currentUser(), nullptr);
  EXPECT_EQ(manager.getStoredUserAccessGroupWithError(nullptr), std::nullopt);
}

}  // namespace
