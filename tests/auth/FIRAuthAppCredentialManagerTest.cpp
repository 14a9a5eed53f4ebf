// The app credential store over a real keychain store in a temporary folder,
// with its time-outs in virtual time: the receipt cap, repeated receipts,
// secrets before and after the time-out, and what a relaunch keeps.
#include <gtest/gtest.h>

#include <sstream>

#include "AuthTestSupport.h"
#include "auth/FIRAuthAppCredentialManager.h"
#include "auth/FIRAuthGlobalWorkQueue.h"
#include "os/security/Keychain.h"

namespace {

using os::dispatch::VirtualTime;

class FIRAuthAppCredentialManagerTest : public authtest::AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    // The store is moved under root_ before the keychain object is made, so items written by these
    // tests land in the test's own folder.
    os::security::Keychain::setStoreDirectory(root_ + "/keychain");
    keychain_ = std::make_shared<FIRAuthKeychain>("rudivoze_auth_test");
  }
  // A manager as a launch makes it, over the same keychain item.
  std::shared_ptr<FIRAuthAppCredentialManager> launch() {
    // The manager is built inside the queue's sync block and handed out through this outer
    // variable, which is set by the time sync returns. Managers from several calls share
    // keychain_, so a second launch() sees what the first one stored.
    std::shared_ptr<FIRAuthAppCredentialManager> manager;
    FIRAuthGlobalWorkQueue()->sync(
        [&] { manager = std::make_shared<FIRAuthAppCredentialManager>(keychain_); });
    return manager;
  }
  template <class F>
  void onQueue(F body) {
    FIRAuthGlobalWorkQueue()->sync(body);
  }
  std::shared_ptr<FIRAuthKeychain> keychain_;
};

TEST_F(FIRAuthAppCredentialManagerTest, KeepsAtMostThirtyTwoReceiptsDroppingTheOldest) {
  VirtualTime time;
  auto manager = launch();
  onQueue([&] {
    // 33 starts against a cap of 32: r1 falls out and r2 to r33 stay, in the order they were
    // started.
    for (int i = 1; i <= 33; ++i) {
      manager->didStartVerificationWithReceipt("r" + std::to_string(i), 10, [](auto) {});
    }
  });
  auto relaunched = launch();
  for (auto* m : {manager.get(), relaunched.get()}) {
    ASSERT_EQ(32u, m->pendingReceipts().size());
    EXPECT_EQ("r2", m->pendingReceipts().front());
    EXPECT_EQ("r33", m->pendingReceipts().back());
  }
  // Starts as true, so the check below can pass only if the call really returned false.
  bool accepted = true;
  onQueue([&] { accepted = manager->canFinishVerificationWithReceipt("r1", "s"); });
  EXPECT_FALSE(accepted) << "the dropped receipt is no longer pending";
  time.advance(10);
}

TEST_F(FIRAuthAppCredentialManagerTest, TableOfSecretsAndTimeOuts) {
  struct Case {
    const char* name;
    // Steps in order: "start R T" (receipt R, time-out T s), "finish R S"
    // (secret S for R), "advance T", "clear".
    std::vector<std::string> steps;
    // Per start step: what its callback got, "-" for no call, "" for a
    // credential without secret, else the secret.
    std::vector<std::string> answers;
    const char* storedReceipt;  // the completed credential after a relaunch
    // What the last finish step returned. The row with an early secret expects false here although
    // that secret is later used.
    bool lastFinishAccepted;
  };
  // In the row with two receipts, b is answered with s3 when its secret comes. At 5 s the time-out
  // of a finds b's credential completed and hands out that one, so both starts get s3 and b is
  // what stays stored.
  const std::vector<Case> cases{
      {"secret before the time-out", {"start a 5", "finish a s1", "advance 10"}, {"s1"}, "a", true},
      {"secret after the time-out completes but calls nobody",
       {"start a 5", "advance 6", "finish a s1"},
       {""},
       "a",
       true},
      {"secret for a receipt that is not pending",
       {"start a 5", "finish b s1", "advance 6"},
       {""},
       "",
       false},
      {"secret pushed before its receipt starts", {"finish a s1", "start a 5"}, {"s1"}, "a", false},
      {"early secret for another receipt", {"finish b s1", "start a 5"}, {""}, "", false},
      {"same receipt twice: the later callback only",
       {"start a 5", "start a 5", "finish a s2"},
       {"-", "s2"},
       "a",
       true},
      {"time-out while another receipt's credential is completed",
       {"start a 5", "start b 9", "finish b s3", "advance 5"},
       {"s3", "s3"},
       "b",
       true},
      {"cleared credential", {"start a 5", "finish a s1", "clear"}, {"s1"}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share keychain_, and the first one leaves a completed credential behind. Without
    // this removal the next row's launch() would load it.
    keychain_->removeDataForKey(kFIRAuthAppCredentialsKeychainKey, nullptr);
    VirtualTime time;
    auto manager = launch();
    // One inner list per start step, so that no call, one call and a repeated call can be told
    // apart.
    std::vector<std::vector<FIRAuthAppCredentialPtr>> answers;
    bool lastFinish = false;
    for (const auto& step : c.steps) {
      std::istringstream in(step);
      std::string op, a, b;
      in >> op >> a >> b;
      if (op == "start") {
        // The callback keeps the index and not a reference to its inner list, because a later
        // start can make answers reallocate and leave such a reference dangling.
        size_t index = answers.size();
        answers.emplace_back();
        onQueue([&] {
          manager->didStartVerificationWithReceipt(
              a, std::stod(b), [&answers, index](auto cred) { answers[index].push_back(cred); });
        });
      } else if (op == "finish") {
        onQueue([&] { lastFinish = manager->canFinishVerificationWithReceipt(a, b); });
      } else if (op == "advance") {
        time.advance(std::stod(a));
      } else if (op == "clear") {
        onQueue([&] { manager->clearCredential(); });
      }
    }
    // 60 s is beyond the longest time-out in the table, 9 s, so open time-outs come due before the
    // answers are counted.
    time.advance(60);
    ASSERT_EQ(c.answers.size(), answers.size());
    for (size_t i = 0; i < answers.size(); ++i) {
      if (c.answers[i] == "-") {
        EXPECT_TRUE(answers[i].empty()) << "start " << i;
        continue;
      }
      ASSERT_EQ(1u, answers[i].size()) << "start " << i << " is answered exactly once";
      ASSERT_NE(nullptr, answers[i][0]) << "start " << i;
      EXPECT_EQ(c.answers[i], answers[i][0]->secret().value_or(""));
    }
    EXPECT_EQ(c.lastFinishAccepted, lastFinish);
    // Read through a second manager, so the comparison is with the stored item and not with the
    // first manager's memory.
    auto relaunched = launch();
    std::string stored =
        relaunched->credential() ? relaunched->credential()->receipt().value_or("") : std::string();
    EXPECT_EQ(std::string(c.storedReceipt), stored);
  }
}

TEST_F(FIRAuthAppCredentialManagerTest, RelaunchAfterClearKeepsPendingReceipts) {
  VirtualTime time;
  auto manager = launch();
  onQueue([&] {
    manager->didStartVerificationWithReceipt("done", 5, [](auto) {});
    manager->canFinishVerificationWithReceipt("done", "secret");
    manager->didStartVerificationWithReceipt("waiting", 5, [](auto) {});
    manager->clearCredential();
  });
  auto relaunched = launch();
  EXPECT_EQ(nullptr, relaunched->credential());
  EXPECT_EQ(std::vector<std::string>{"waiting"}, relaunched->pendingReceipts());
  time.advance(5);
}

TEST_F(FIRAuthAppCredentialManagerTest, UnreadableItemGivesAnEmptyManager) {
  // Asserted, because after a failed write the store would be empty and the checks below would
  // pass without having read a bad item.
  ASSERT_TRUE(
      keychain_->setData(os::Data{'n', 'o', 't'}, kFIRAuthAppCredentialsKeychainKey, nullptr));
  auto manager = launch();
  EXPECT_EQ(nullptr, manager->credential());
  EXPECT_TRUE(manager->pendingReceipts().empty());
}

}  // namespace
