#include <gtest/gtest.h>

#include "ButtonIndexerTestSupport.h"
#include "DurudirKit/FBSDKButtonIndexer.h"
#include "os/foundation/JSON.h"
#include "os/runtime/Runtime.h"
#include "os/social/FBSDKCodelessIndexer.h"
#include "os/ui/TestDriver.h"
#include "os/ui/UIButton.h"
#include "os/ui/UISlider.h"
#include "tests/support/ExternalTool.h"

namespace {

using morvi_test::kIndexerDevice;
using services::GraphService;
using namespace os::ui;

UIImagePtr solidImage(int width, int height, uint32_t argb) {
  auto bitmap = std::make_shared<Bitmap>();
  bitmap->width = width;
  bitmap->height = height;
  bitmap->pixels.assign(size_t(width) * size_t(height), argb);
  return std::make_shared<UIImage>(bitmap, 2.0);
}

std::shared_ptr<UIButton> button(const std::string& title, CGRect frame) {
  auto b = UIButton::buttonWithType(UIButtonType::System);
  b->setTitle(title, UIControlStateNormal);
  b->setFrame(frame);
  return b;
}

// python3 reads an uploaded list: per record, whether it came from a tap,
// the length of its path, the classes at its two ends, the control's text,
// and each image as the imaging library decodes it (format and pixel size).
std::string describeUpload(const std::string& list) {
  auto r = morvi_test::runPython(R"PY(
import sys, json, base64, io
from PIL import Image
def image(record, key):
    if key not in record:
        return '-'
    im = Image.open(io.BytesIO(base64.b64decode(record[key], validate=True)))
    return '%s:%dx%d' % (im.format, im.size[0], im.size[1])
for r in json.loads(sys.argv[1]):
    path = r['path']
    print(r['is_from_click'], len(path), path[0]['classname'], path[-1]['classname'],
          path[-1].get('text', '-'), image(r, 'image'), image(r, 'background_image'))
)PY",
                                 {list});
  EXPECT_EQ(r.exitCode(), 0) << r.output;
  return r.output;
}

class FBSDKButtonIndexerTest : public morvi_test::ButtonIndexerTest {};

// Selection on: the class-load hook asks the server; three controls
// entering within one second go out in one upload a second after the last;
// a tap reports at once and only the first time; a control entering again
// is not reported again; images arrive as JPEG.
TEST_F(FBSDKButtonIndexerTest, SelectedDeviceReportsControlsOnceBatchedAndTapsAtOnce) {
  graph->setSelection(kIndexerDevice, GraphService::Selection::Selected);
  FBSDKButtonIndexer::registerLoadHook();
  FBSDKButtonIndexer::registerLoadHook();
  os::runtime::runLoadHooks();
  waitForCheckAnswers(1);
  ASSERT_TRUE(FBSDKButtonIndexer::isIndexingForTesting());
  auto checks = graph->deviceChecks();
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].appId, morvi_test::kIndexerAppID);
  EXPECT_EQ(checks[0].deviceId, kIndexerDevice);
  EXPECT_EQ(checks[0].extInfo, FBSDKCodelessIndexer::extInfo());

  auto arm = button("Arm", {20, 100, 120, 44});
  arm->setImage(solidImage(8, 6, 0xFFFF0000u), UIControlStateNormal);
  arm->setBackgroundImage(solidImage(10, 4, 0xFF0000FFu), UIControlStateNormal);
  auto quiet = button("Quiet", {20, 200, 120, 44});
  auto slider = std::make_shared<UISlider>(CGRect{20, 300, 200, 30});
  root->addSubview(arm);
  time->advance(0.4);
  root->addSubview(quiet);
  time->advance(0.4);
  root->addSubview(slider);
  time->advance(0.9);
  EXPECT_TRUE(graph->uploads().empty());
  EXPECT_GE(time->nextDeadline(), 0) << "the batch waits for a second after the last control";
  time->advance(0.1);
  waitForUploads(1);
  auto uploads = graph->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(uploads[0].accepted);
  EXPECT_EQ(uploads[0].appVersion, "2.5");
  EXPECT_EQ(uploads[0].extInfo, FBSDKCodelessIndexer::extInfo());
  EXPECT_EQ(describeUpload(uploads[0].indexedButtonList),
            "0 3 UIWindow UIButton Arm JPEG:8x6 JPEG:10x4\n"
            "0 3 UIWindow UIButton Quiet - -\n"
            "0 3 UIWindow UISlider - - -\n");

  TestDriver driver(window, time.get());
  driver.tap(arm);
  waitForUploads(2);
  driver.tap(arm);
  driver.tap(quiet);
  waitForUploads(3);
  uploads = graph->uploads();
  EXPECT_EQ(describeUpload(uploads[1].indexedButtonList),
            "1 3 UIWindow UIButton Arm JPEG:8x6 JPEG:10x4\n");
  EXPECT_EQ(describeUpload(uploads[2].indexedButtonList), "1 3 UIWindow UIButton Quiet - -\n");
  EXPECT_EQ(arm->actionCount(UIControlEventTouchUpInside), 1u);

  // Entering again adds neither a record nor a second tap action; a new
  // control goes out alone.
  arm->removeFromSuperview();
  root->addSubview(arm);
  EXPECT_EQ(arm->actionCount(UIControlEventTouchUpInside), 1u);
  root->addSubview(button("Later", {20, 400, 120, 44}));
  time->advance(1.0);
  waitForUploads(4);
  uploads = graph->uploads();
  ASSERT_EQ(uploads.size(), 4u);
  EXPECT_EQ(describeUpload(uploads[3].indexedButtonList), "0 3 UIWindow UIButton Later - -\n");
}

// Selection off, in every form it can take: the answer is handled, nothing
// hooks the controls, nothing is scheduled or sent.
TEST_F(FBSDKButtonIndexerTest, DeviceNotSelectedReportsNothing) {
  struct Case {
    const char* what;
    GraphService::Selection selection;
    GraphService::Fault fault;
  };
  const Case cases[] = {
      {"not selected", GraphService::Selection::NotSelected, {}},
      {"empty data", GraphService::Selection::EmptyData, {}},
      {"server error", GraphService::Selection::Selected, {.status = 500}},
      {"malformed answer", GraphService::Selection::Selected, {.malformedJSON = true}},
      {"dropped connection", GraphService::Selection::Selected, {.dropConnection = true}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FBSDKButtonIndexer::resetForTesting();
    graph->setSelection(kIndexerDevice, c.selection);
    if (c.fault.status || c.fault.malformedJSON || c.fault.dropConnection)
      graph->injectFault(GraphService::Endpoint::DeviceSelection, c.fault);
    FBSDKButtonIndexer::load();
    waitForCheckAnswers(1);
    EXPECT_FALSE(FBSDKButtonIndexer::isIndexingForTesting());

    auto control = button("Go " + std::to_string(round++), {20, 100, 120, 44});
    root->addSubview(control);
    EXPECT_EQ(control->actionCount(UIControlEventAllEvents), 0u) << "no hook ran";
    EXPECT_LT(time->nextDeadline(), 0) << "no upload is scheduled";
    TestDriver(window, time.get()).tap(control);
    time->advance(2);
    control->removeFromSuperview();
  }
  EXPECT_EQ(graph->deviceChecks().size(), std::size(cases));
  EXPECT_TRUE(graph->uploads().empty());
  EXPECT_EQ(graph->requests().size(), std::size(cases)) << "only the checks reached the server";

  // Advertising tracking not allowed: the server is not even asked.
  for (auto status : {FBSDKAdvertisingTrackingDisallowed, FBSDKAdvertisingTrackingUnspecified}) {
    FBSDKButtonIndexer::resetForTesting();
    FBSDKAppEventsUtility::setAdvertisingTrackingStatus(status);
    FBSDKButtonIndexer::load();
    EXPECT_EQ(FBSDKButtonIndexer::checkCountsForTesting().started, 0);
  }
}

// The path runs from the outermost view down to the view itself; the key
// of a control changes with its place, and a tap's key with the tap.
TEST_F(FBSDKButtonIndexerTest, PathsAndKeys) {
  auto inner = UIView::make<UIView>(CGRect{5, 5, 50, 50});
  auto go = button("Go", {1, 2, 30, 20});
  root->addSubview(inner);
  inner->addSubview(go);
  auto path = FBSDKButtonIndexer::pathOf(go);
  ASSERT_TRUE(path);
  std::vector<std::string> classes;
  for (const auto& attributes : *path) classes.push_back(attributes["classname"].asString());
  EXPECT_EQ(classes, (std::vector<std::string>{"UIWindow", "UIView", "UIView", "UIButton"}));
  EXPECT_EQ((*path)[3]["text"].asString(), "Go");
  EXPECT_FALSE(FBSDKButtonIndexer::pathOf(nullptr));
  EXPECT_FALSE(FBSDKButtonIndexer::hash(std::nullopt));

  auto key = FBSDKButtonIndexer::hash(path);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(FBSDKButtonIndexer::hash(FBSDKButtonIndexer::pathOf(go)), key) << "stable";
  go->setFrame({1, 3, 30, 20});
  EXPECT_NE(FBSDKButtonIndexer::hash(FBSDKButtonIndexer::pathOf(go)), key);
  EXPECT_FALSE(FBSDKButtonIndexer::hash(os::Array{os::Value(os::Data{1, 2})}))
      << "a path JSON cannot hold has no key";
}

}  // namespace
