/*
 * Exercises the analytics switch: each call that sets it posts a notification, while storing the
 * state in the user defaults is a separate step that the caller can turn off. The tests work on
 * shared instances and the standard defaults, so what one call stores or replaces is still in
 * place for the next.
 */
#include "CoreTestSupport.h"
#include "platform/core/FIRConfiguration.h"
#include "platform/core/RIRUzuvededuConfiguration.h"

namespace {

using coretest::CoreTest;

class RIRUzuvededuConfigurationTest : public CoreTest {};

TEST_F(RIRUzuvededuConfigurationTest, PersistingStoresTheStateAndPosts) {
  auto posted = observe(kRIRUzuvededuConfigurationSetEnabledNotification);
  auto configuration = RIRUzuvededuConfiguration::sharedInstance();
  configuration->setAnalyticsCollectionEnabled(false);
  EXPECT_EQ(os::UserDefaults::standard()->objectForKey(kFIRMeasurementEnabledStateKey),
            os::Value(2));
  configuration->setAnalyticsCollectionEnabled(true);
  EXPECT_EQ(os::UserDefaults::standard()->objectForKey(kFIRMeasurementEnabledStateKey),
            os::Value(1));
  // Written out: a fresh read of the file sees it.
  auto onDisk = os::PropertyList::readFile(
      os::UserDefaults::pathForDomain(os::UserDefaults::standard()->domainName()));
  EXPECT_EQ(onDisk[kFIRMeasurementEnabledStateKey], os::Value(1));

  // With false as the second argument nothing is stored: the 1 from the call before stays, where a
  // stored "off" would have left 2. The notification still goes out, as the third.
  configuration->setAnalyticsCollectionEnabled(false, false);
  EXPECT_EQ(os::UserDefaults::standard()->objectForKey(kFIRMeasurementEnabledStateKey),
            os::Value(1));
  ASSERT_EQ(posted->size(), 3u);
  EXPECT_EQ((*posted)[2].sender, configuration.get());
  EXPECT_EQ((*posted)[2].userInfo,
            (os::Dictionary{{kRIRUzuvededuConfigurationSetEnabledNotification, false}}));
}

TEST_F(RIRUzuvededuConfigurationTest, PostsOnlyANamedValue) {
  auto posted = observe("");
  auto configuration = RIRUzuvededuConfiguration::sharedInstance();
  configuration->postNotificationName("", os::Value(true));
  configuration->postNotificationName("X", os::Value());
  EXPECT_TRUE(posted->empty());
  configuration->postNotificationName("X", os::Value(3));
  // A count of one shows that the refused calls were dropped, not held back until a good one came.
  ASSERT_EQ(posted->size(), 1u);
  EXPECT_EQ((*posted)[0].userInfo, (os::Dictionary{{"X", 3}}));
}

TEST_F(RIRUzuvededuConfigurationTest, SharedConfigurationCarriesTheAnalyticsConfiguration) {
  auto shared = FIRConfiguration::sharedInstance();
  EXPECT_EQ(shared, FIRConfiguration::sharedInstance());
  EXPECT_EQ(shared->analyticsConfiguration(), RIRUzuvededuConfiguration::sharedInstance());
  auto other = std::make_shared<RIRUzuvededuConfiguration>();
  shared->setAnalyticsConfiguration(other);
  EXPECT_EQ(shared->analyticsConfiguration(), other);
  // The shared object outlives the test, so the usual configuration goes back in. The checks above
  // are EXPECTs, which let this line run even when one of them fails.
  shared->setAnalyticsConfiguration(RIRUzuvededuConfiguration::sharedInstance());
}

}  // namespace
