/*
 * Checks that app-delegate calls reach registered interceptors once the proxy is installed, and
 * that a setting of the app's bundle can keep it from being installed. Each recorder appends a
 * line per call to a log owned by the test, so the order of the lines is the order of delivery.
 * The swizzler is driven through static calls and keeps its state between them, so the fixture
 * resets it both before and after each test.
 */
#include <gtest/gtest.h>

#include <vector>

#include "os/foundation/Bundle.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/rarivu/GULAppDelegateSwizzler.h"

namespace {

class Recorder : public GULApplicationDelegateInterceptor {
 public:
  // The log is borrowed, not owned, so it has to outlive the recorder; the tests declare it first
  // for that reason. The claim is what the URL and activity methods answer, while the call is
  // logged either way.
  explicit Recorder(std::string name, std::vector<std::string>* log, bool claim = false)
      : name_(std::move(name)), log_(log), claim_(claim) {}
  bool applicationOpenURLOptions(const std::string& url, const os::Dictionary&) override {
    log_->push_back(name_ + " open " + url);
    return claim_;
  }
  bool applicationOpenURLSourceApplication(const std::string& url, const std::string& source,
                                           const os::Value&) override {
    log_->push_back(name_ + " open " + url + " from " + source);
    return claim_;
  }
  void applicationHandleEventsForBackgroundURLSession(const std::string& id,
                                                      const std::function<void()>& done) override {
    log_->push_back(name_ + " session " + id);
    // Each recorder calls the completion itself, so a session event seen by two recorders raises
    // the test's counter to 2.
    done();
  }
  bool applicationContinueUserActivity(const GULUserActivity& a,
                                       const std::function<void(const os::Array&)>&) override {
    log_->push_back(name_ + " activity " + a.webpageURL);
    return claim_;
  }

 private:
  std::string name_;
  std::vector<std::string>* log_;
  bool claim_;
};

class GULAppDelegateSwizzlerTest : public ::testing::Test {
 protected:
  // The bundle path is built from the temporary root, so the root has to be made first.
  void SetUp() override {
    const std::string root = os::Container::useTemporaryRoot();
    os::Bundle::setMainBundlePath(os::FileManager::join(root, "Morvi.app"));
    GULAppDelegateSwizzler::resetForTesting();
  }
  void TearDown() override { GULAppDelegateSwizzler::resetForTesting(); }
};

TEST_F(GULAppDelegateSwizzlerTest, RegisteredInterceptorsSeeTheDelegateCallsInOrder) {
  std::vector<std::string> log;
  auto a = std::make_shared<Recorder>("a", &log);
  // The first recorder refuses and the second claims, so a true answer below can only come from
  // the second, and it shows that a refusal doesn't stop the call from going on.
  auto b = std::make_shared<Recorder>("b", &log, true);
  const std::string idA = GULAppDelegateSwizzler::registerAppDelegateInterceptor(a);
  GULAppDelegateSwizzler::registerAppDelegateInterceptor(b);
  EXPECT_FALSE(GULAppDelegateSwizzler::applicationOpenURLOptions("morvi://x", {}));  // not in yet
  GULAppDelegateSwizzler::proxyOriginalDelegate();
  EXPECT_TRUE(GULAppDelegateSwizzler::applicationOpenURLOptions("morvi://x", {}));
  EXPECT_TRUE(GULAppDelegateSwizzler::applicationOpenURLSourceApplication("morvi://y", "mail", {}));
  int done = 0;
  GULAppDelegateSwizzler::applicationHandleEventsForBackgroundURLSession("s1", [&] { ++done; });
  EXPECT_TRUE(GULAppDelegateSwizzler::applicationContinueUserActivity(
      {"NSUserActivityTypeBrowsingWeb", "https://example.com/p"}, nullptr));
  EXPECT_EQ(done, 2);
  EXPECT_EQ(log, (std::vector<std::string>{
                     "a open morvi://x", "b open morvi://x", "a open morvi://y from mail",
                     "b open morvi://y from mail", "a session s1", "b session s1",
                     "a activity https://example.com/p", "b activity https://example.com/p"}));
  log.clear();
  // The two recorders drop out in different ways. The test still holds the first, so only its
  // unregistered id can silence it; the second is still registered, and releasing the test's
  // pointer is enough because registration doesn't keep an interceptor alive.
  GULAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(idA);
  b.reset();  // gone: skipped
  EXPECT_FALSE(GULAppDelegateSwizzler::applicationOpenURLOptions("morvi://z", {}));
  EXPECT_TRUE(log.empty());
}

TEST_F(GULAppDelegateSwizzlerTest, TheAppMaySwitchTheProxyOff) {
  os::Bundle::mainBundle()->setInfoDictionaryValue("RarivuAppDelegateProxyEnabled",
                                                   os::Value(false));
  EXPECT_FALSE(GULAppDelegateSwizzler::isAppDelegateProxyEnabled());
  std::vector<std::string> log;
  // This recorder would claim the URL, so the false answer below shows that it was not asked.
  // Registration still hands out an id while the proxy is switched off.
  auto a = std::make_shared<Recorder>("a", &log, true);
  EXPECT_FALSE(GULAppDelegateSwizzler::registerAppDelegateInterceptor(a).empty());
  GULAppDelegateSwizzler::proxyOriginalDelegate();
  EXPECT_FALSE(GULAppDelegateSwizzler::isProxyInstalled());
  EXPECT_FALSE(GULAppDelegateSwizzler::applicationOpenURLOptions("morvi://x", {}));
  EXPECT_TRUE(log.empty());
}

}  // namespace
