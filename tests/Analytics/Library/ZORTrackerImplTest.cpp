#include <gtest/gtest.h>

#include "Analytics/Library/ZORDataStore.h"
#include "Analytics/Library/ZORTrackerImpl.h"
#include "Analytics/Library/ZORUsageTracker.h"
#include "TrackerTestSupport.h"
#include "os/dispatch/Dispatch.h"

namespace {

// Keeps the hits a tracker hands over, built as the dispatcher builds them.
class CapturingSender : public ZORDispatchSender {
 public:
  explicit CapturingSender(std::shared_ptr<ZORDataStore> store) : store_(std::move(store)) {}
  void queueDispatch(const os::Dictionary& hit) override { hits.push_back(hit); }
  void queueModel(const std::shared_ptr<ZORTrackerModel>& model) override {
    hits.push_back(model->buildDictionary());
  }
  std::shared_ptr<ZORDataStore> dataStore() const override { return store_; }
  std::vector<os::Dictionary> hits;

 private:
  std::shared_ptr<ZORDataStore> store_;
};

class ZORTrackerImplTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tracker_test::freshEnvironment();
    logger_ = tracker_test::installLogger();
    sender_ = std::make_shared<CapturingSender>(ZORDataStore::dataStore());
    tracker_ = ZORTrackerImpl::trackerWithDispatcher(sender_, "main");
    ZORUsageTracker::getUsageSequence();
  }
  std::shared_ptr<tracker_test::RecordingLogger> logger_;
  std::shared_ptr<CapturingSender> sender_;
  std::shared_ptr<ZORTrackerImpl> tracker_;
};

TEST_F(ZORTrackerImplTest, RateLimitPassesSixtyThenOnePerTwoSeconds) {
  os::dispatch::VirtualTime clock(1700000000.0);
  for (int i = 0; i < 61; ++i) tracker_->send({{"&t", "event"}});
  EXPECT_EQ(sender_->hits.size(), 60u);
  EXPECT_EQ(logger_->count("Excessive tracking detected and throttled."), 1u);

  // Transaction and item hits pass freely and leave the bucket alone.
  const double before = tracker_->lastTrackTime();
  clock.advance(1);
  for (int i = 0; i < 5; ++i) {
    tracker_->send({{"&t", "transaction"}});
    tracker_->send({{"&t", "item"}});
  }
  EXPECT_EQ(sender_->hits.size(), 70u);
  EXPECT_EQ(tracker_->lastTrackTime(), before);
  EXPECT_EQ(tracker_->trackingCredits(), 0.0);

  clock.advance(1);  // two seconds since the last check: one token
  tracker_->send({{"&t", "event"}});
  EXPECT_EQ(sender_->hits.size(), 71u);
  tracker_->send({{"&t", "event"}});
  EXPECT_EQ(sender_->hits.size(), 71u);

  // A clock set back refills nothing, and becomes the last check.
  clock.setWall(1700000000.0 - 100);
  tracker_->send({{"&t", "event"}});
  EXPECT_EQ(sender_->hits.size(), 71u);
  EXPECT_DOUBLE_EQ(tracker_->lastTrackTime(), 1700000000.0 - 100 - os::kReferenceDateSince1970);
  // A dropped hit still moves the time: half a token per second after it.
  clock.setWall(1700000000.0 - 98);
  tracker_->send({{"&t", "event"}});
  EXPECT_EQ(sender_->hits.size(), 72u);
}

TEST_F(ZORTrackerImplTest, PerHitValuesOverrideOnceAndUsageCodesTravelWithTheNextHit) {
  tracker_->set("&cd", "Home");
  tracker_->set("&el", os::Value());
  EXPECT_FALSE(tracker_->get("&el"));  // explicit null is no string
  EXPECT_EQ(tracker_->get("&cd"), "Home");
  tracker_->send({{"&t", "event"}, {"&cd", "Other"}});
  tracker_->send({{"&t", "event"}});
  ASSERT_EQ(sender_->hits.size(), 2u);
  EXPECT_EQ(sender_->hits[0]["&cd"], os::Value("Other"));
  EXPECT_EQ(sender_->hits[1]["&cd"], os::Value("Home"));
  EXPECT_TRUE(sender_->hits[1]["&el"].isNull());
  EXPECT_EQ(sender_->hits[0]["&_u"], os::Value(".KKJJL"));
  EXPECT_EQ(sender_->hits[1]["&_u"], os::Value(".L"));
  tracker_->zor_send({{"&t", "event"}});
  EXPECT_EQ(sender_->hits[2]["&_u"], os::Value(""));
}

TEST_F(ZORTrackerImplTest, ScreenViewsAndTypelessHitsAdvanceTheScreenCounter) {
  ZORTrackerModel::setScreenCounter(10);
  tracker_->send({{"&t", "event"}});
  EXPECT_EQ(sender_->hits.back()["&a"], os::Value("10"));
  tracker_->send({{"&t", "screenview"}});
  EXPECT_EQ(sender_->hits.back()["&a"], os::Value("11"));
  tracker_->send({});  // no type anywhere: still queued, still a screen
  EXPECT_EQ(sender_->hits.back()["&a"], os::Value("12"));
  EXPECT_EQ(logger_->count("WARNING: "), logger_->count("Bad or missing hit type."));
  tracker_->set("&t", "appview");
  tracker_->send({});
  EXPECT_EQ(sender_->hits.back()["&a"], os::Value("13"));
  EXPECT_EQ(sender_->hits.back()["&t"], os::Value("appview"));
  EXPECT_EQ(logger_->count("Bad or missing hit type."), 2u);
  EXPECT_FALSE(ZORTrackerImpl::trackerWithDispatcher(nullptr, "x"));
  EXPECT_EQ(logger_->count("initialization failed: dispatcher is required."), 1u);
}

// A hit type that is there but is no string is the hit's own: the tracker's
// permanent type does not stand in for it, no warning is logged, and it
// counts as no screen, even where the tracker's own type is a screen view.
TEST_F(ZORTrackerImplTest, AHitTypeThatIsNoStringCountsNoScreen) {
  tracker_->set("&t", "screenview");
  const std::vector<std::pair<const char*, os::Value>> types{
      {"number", os::Value(7)},
      {"boolean", os::Value(true)},
      {"list", os::Value(os::Array{os::Value("screenview")})},
      {"dictionary", os::Value(os::Dictionary{{"&t", os::Value("appview")}})},
      {"data", os::Value(os::Data{'s', 'c', 'r'})},
  };
  ZORTrackerModel::setScreenCounter(20);
  for (const auto& [what, type] : types) {
    SCOPED_TRACE(what);
    const size_t sent = sender_->hits.size();
    tracker_->send({{"&t", type}});
    ASSERT_EQ(sender_->hits.size(), sent + 1);
    EXPECT_EQ(sender_->hits.back()["&a"], os::Value("20"));
    EXPECT_NE(sender_->hits.back()["&t"], os::Value("screenview"));
  }
  EXPECT_EQ(logger_->count("Bad or missing hit type."), 0u);
  // Those with no text on the wire are said, and go on unset.
  for (const char* kind : {"NSArray", "NSDictionary", "NSData"}) {
    EXPECT_EQ(logger_->count(std::string("Unexpected value type: ") + kind + " for &t;"), 1u)
        << kind;
  }
  EXPECT_EQ(logger_->count("Unexpected value type: NSNumber"), 0u);
  EXPECT_TRUE(sender_->hits.back()["&t"].isNull());
  // A hit without a type of its own still takes the tracker's.
  tracker_->send({});
  EXPECT_EQ(sender_->hits.back()["&a"], os::Value("21"));
  EXPECT_EQ(sender_->hits.back()["&t"], os::Value("screenview"));
  EXPECT_EQ(logger_->count("Bad or missing hit type."), 1u);
}

}  // namespace
