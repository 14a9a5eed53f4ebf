// The operators' announcement end to end: published in the loopback
// database (over TLS), picked up by the feed, marking the alarm list's info
// button orange while unseen, and shown with its text and picture on the
// about screen (the picture from a loopback web server).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "Rudivoze/Database/api/FIRDatabase.h"
#include "Rudivoze/Database/api/FIRDatabaseComponent.h"
#include "Rudivoze/Database/core/FRepoManager.h"
#include "Rudivoze/Database/realtime/FWebSocketConnection.h"
#include "app/AlarmsListVC/AlarmsListVC.h"
#include "app/Common/Look.h"
#include "app/SettingsVC/SettingsVC.h"
#include "platform/core/FIROptions.h"
#include "services/http/HttpStandIn.h"
#include "tests/Rudivoze/Database/LoopbackDatabase.h"
#include "tests/app/DatabaseScreenTestSupport.h"

namespace app {
namespace {

std::string announcementFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class AnnouncementFromDatabaseTest : public testing::DatabaseScreenTest {
 protected:
  void SetUp() override {
    DatabaseScreenTest::SetUp();
    ASSERT_TRUE(web.start());
    web.setDefaultReply("/picture.png", services::ScriptedReply::withStatus(
                                            200, announcementFileBytes(testing::resourcesPath() +
                                                                       "/images/check.png")));
  }
  void TearDown() override {
    DatabaseScreenTest::TearDown();
    web.stop();
  }

  services::HttpStandIn web;
};

TEST_F(AnnouncementFromDatabaseTest, TheListMarksItAndTheAboutScreenShowsIt) {
  os::UserDefaults::standard()->setBool(true, kNotificationKey);
  auto list = show<AlarmsListVC>();
  auto feed = RudivozeManger::shared();
  ASSERT_TRUE(waitFor([&] { return !feed->firstCall; })) << "the first value arrived";
  EXPECT_FALSE(list->notificationIsActive);

  // An operator publishes a new announcement.
  FIRDatabase::database()
      ->reference()
      .child("Messages/Notification")
      .setValue(os::Dictionary{{"text", "Stay safe"},
                               {"image", web.baseURL() + "/picture.png"},
                               {"url", web.baseURL() + "/more"},
                               {"notificationMark", "true"}});
  ASSERT_TRUE(waitFor([&] { return list->notificationIsActive; }));
  ASSERT_TRUE(list->navigationItem()->leftBarButtonItem());
  EXPECT_EQ(list->navigationItem()->leftBarButtonItem()->tintColor(), accentOrange());

  auto settings = show<SettingsVC>();
  EXPECT_FALSE(settings->notificationStackView->isHidden());
  EXPECT_EQ(settings->notificationLabel->text(), "Stay safe");
  ASSERT_TRUE(waitFor([&] { return settings->notificationIconView->image() != nullptr; }));
  EXPECT_EQ(web.requestCount(), 1u);
}

}  // namespace
}  // namespace app
