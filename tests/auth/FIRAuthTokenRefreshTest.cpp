// The token interop's automatic refresh in virtual time against the
// loopback identity service: scheduled 300 s before expiry, retried after
// failures on the doubling schedule, paused in the background, and stale
// tasks doing nothing.
#include <gtest/gtest.h>

#include "UserTestSupport.h"
#include "os/foundation/Application.h"

namespace {

using os::dispatch::VirtualTime;
using services::IdentityFault;

class FIRAuthTokenRefreshTest : public authtest::UserTest {
 protected:
  // Lets `seconds` pass for the app and the identity service alike: left
  // behind, the service would answer a refresh due an hour later with the
  // token the user already holds.
  void pass(VirtualTime& time, double seconds) {
    advanceServiceClock(seconds);
    time.advance(seconds);
  }
  std::vector<std::string> messages(const std::string& code) {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      if (line.code == code) out.push_back(line.message);
    }
    return out;
  }
  // "mm:ss" of every scheduling, retries marked with "r".
  std::vector<std::string> schedule() {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      size_t at = line.message.find(" in ");
      if (line.code == "I-AUT000004") out.push_back(line.message.substr(at + 4, 5));
      if (line.code == "I-AUT000003") out.push_back("r" + line.message.substr(at + 4, 5));
    }
    return out;
  }
  // Waits (real time) until the log holds `n` schedulings: the refresh's
  // network answer arms the next timer.
  void waitForSchedulings(size_t n) {
    ASSERT_TRUE(os::dispatch::waitUntil([&] { return schedule().size() >= n; }, 30)) << [&] {
      std::string all;
      for (const auto& line : lines()) all += line.code + " " + line.message + "\n";
      all += "token requests " + std::to_string(tokenRequests());
      return all;
    }();
    settle();
  }
  void askForToken(const std::shared_ptr<FIRAuth>& auth) {
    // The completion owns its flag: one that comes after the wait gave up is
    // harmless.
    auto done = std::make_shared<std::atomic<bool>>(false);
    auth->getTokenForcingRefresh(false, [done](const auto&, const auto&) { *done = true; });
    ASSERT_TRUE(os::dispatch::waitUntil([done] { return done->load(); }, 30));
  }
};

TEST_F(FIRAuthTokenRefreshTest, RefreshesBeforeExpiryAndBacksOffAfterFailures) {
  VirtualTime time;
  auto auth = authFor(makeApp("refresh"));
  ASSERT_NE(nullptr, auth);
  auto user = signedUpUser(auth, freshEmail("refresh"));
  ASSERT_TRUE(user);
  ASSERT_TRUE(onWorkQueue([&] { return auth->updateCurrentUser(user, false, true, nullptr); }));
  EXPECT_TRUE(schedule().empty()) << "nothing is scheduled before a token is asked for";
  askForToken(auth);
  askForToken(auth);
  EXPECT_EQ(countCode("I-AUT000002"), 1u);
  EXPECT_EQ(schedule(), std::vector<std::string>{"55:00"});

  // Failures retry after 60, 120, 240, 480, 960, 960 s.
  for (int i = 0; i < 6; ++i) service_->injectFault("token", IdentityFault::dropConnection());
  size_t before = tokenRequests();
  pass(time, 3300);
  waitForSchedulings(2);
  for (double delay : {60, 120, 240, 480, 960}) {
    pass(time, delay - 1);
    settle();
    // Counted before the retry falls due: its request is real I/O, whose
    // failure may schedule the next retry before the advance returns.
    const size_t scheduled = schedule().size();
    EXPECT_EQ(scheduled, size_t(2 + (tokenRequests() - before) - 1)) << "not before due";
    pass(time, 1);
    waitForSchedulings(scheduled + 1);
  }
  EXPECT_EQ(schedule(), (std::vector<std::string>{"55:00", "r01:00", "r02:00", "r04:00", "r08:00",
                                                  "r16:00", "r16:00"}));
  EXPECT_EQ(tokenRequests() - before, 6u);
  EXPECT_EQ(auth->currentUser(), user) << "network errors sign nobody out";

  // The next attempt succeeds: the new token is announced and scheduled.
  std::string old = user->rawAccessToken();
  pass(time, 960);
  waitForSchedulings(8);
  EXPECT_NE(user->rawAccessToken(), old);
  {
    auto scheduled = schedule();
    ASSERT_FALSE(scheduled.empty());
    EXPECT_EQ(scheduled.back(), "55:00");
  }

  // 3599.2 s is logged as 60:00.
  FIRAuthGlobalWorkQueue()->sync([&] { auth->scheduleAutoTokenRefreshWithDelay(3599.2, false); });
  {
    auto scheduled = schedule();
    ASSERT_FALSE(scheduled.empty());
    EXPECT_EQ(scheduled.back(), "60:00");
  }
}

TEST_F(FIRAuthTokenRefreshTest, PausedInTheBackgroundAndStaleTasksDoNothing) {
  VirtualTime time;
  auto auth = authFor(makeApp("paused"));
  ASSERT_NE(nullptr, auth);
  auto user = signedUpUser(auth, freshEmail("paused"));
  ASSERT_TRUE(user);
  ASSERT_TRUE(onWorkQueue([&] { return auth->updateCurrentUser(user, false, true, nullptr); }));
  askForToken(auth);
  ASSERT_EQ(schedule().size(), 1u);

  // In the background the task fires and refreshes nothing.
  os::NotificationCenter::defaultCenter().post(os::kApplicationDidEnterBackgroundNotification);
  size_t before = tokenRequests();
  pass(time, 3400);
  settle();
  EXPECT_EQ(tokenRequests(), before);
  // Becoming active schedules again from the expiry date: at once.
  os::NotificationCenter::defaultCenter().post(os::kApplicationDidBecomeActiveNotification);
  waitForSchedulings(2);
  {
    auto scheduled = schedule();
    ASSERT_FALSE(scheduled.empty());
    EXPECT_EQ(scheduled.back(), "00:00");
  }
  pass(time, 0.001);
  waitForSchedulings(3);
  EXPECT_EQ(tokenRequests(), before + 1);

  // A task of a user who signed out does nothing.
  ASSERT_TRUE(auth->signOut(nullptr));
  pass(time, 7200);
  settle();
  EXPECT_EQ(tokenRequests(), before + 1);

  // Nor does the task of the previous user once another signed in.
  auto other = signedUpUser(auth, freshEmail("other"));
  ASSERT_TRUE(onWorkQueue([&] { return auth->updateCurrentUser(user, false, true, nullptr); }));
  settle();
  size_t scheduled = schedule().size();
  ASSERT_TRUE(onWorkQueue([&] { return auth->updateCurrentUser(other, false, true, nullptr); }));
  settle();
  EXPECT_EQ(schedule().size(), scheduled + 1);
  size_t otherBefore = tokenRequests();
  pass(time, 3301);
  waitForSchedulings(scheduled + 2);
  EXPECT_EQ(tokenRequests(), otherBefore + 1) << "one refresh: the current user's";
}

}  // namespace
