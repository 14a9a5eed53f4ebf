/*
 * Checks the shared styling helpers against the bundle and the simulated volume: which icons a set
 * of actions gives, what a missing icon becomes, and that the accent colour is a single object.
 * The volume helper acts late, so its test steps the virtual clock.
 */
#include "CoreTestSupport.h"
#include "app/core/Styling.h"
#include "os/device/SystemVolume.h"

namespace app {
namespace {

class StylingTest : public testing::CoreTest {};

// A null image shows up as "<null>", which keeps it apart from an image that exists but is empty.
std::vector<std::string> names(const std::vector<os::ui::UIImagePtr>& images) {
  std::vector<std::string> out;
  for (const auto& image : images) out.push_back(image ? image->name() : "<null>");
  return out;
}

// The core is used here without the screens' library: what it answers must
// not depend on anything the screens set up first.
TEST_F(StylingTest, ActionImagesComeFromTheBundleInAFixedOrder) {
  using V = std::vector<std::string>;
  EXPECT_EQ(names(styling::actionImage(std::nullopt)), V{});
  EXPECT_EQ(names(styling::actionImage(std::vector<Action>{})), V{});
  // Input order and repeats do not count: four actions with ring twice give three icons,
  // flashlight before ring before vibration.
  EXPECT_EQ(names(styling::actionImage(std::vector<Action>{Action::vibration, Action::ring,
                                                           Action::flashlight, Action::ring})),
            (V{"sm_flash_big", "sm_ring_big", "ic_vibration"}));
  for (const auto& image : styling::actionImage(std::vector<Action>{Action::ring}))
    EXPECT_FALSE(image->isEmpty());
}

TEST_F(StylingTest, MissingActionIconGivesAnEmptyImageNotNothing) {
  auto empty = std::filesystem::path(root_ + "-empty bundle");
  std::filesystem::create_directories(empty);
  os::Bundle::setMainBundlePath(empty.string());
  auto images = styling::actionImage(std::vector<Action>{Action::ring, Action::vibration});
  ASSERT_EQ(images.size(), 2u);
  for (const auto& image : images) {
    ASSERT_TRUE(image);
    EXPECT_TRUE(image->isEmpty());
  }
  std::filesystem::remove_all(empty);
}

TEST_F(StylingTest, AccentColourIsOneObjectAndVolumeChangesATenthOfASecondLater) {
  EXPECT_EQ(&styling::accentOrange(), &styling::accentOrange());
  EXPECT_EQ(styling::accentOrange(), os::ui::UIColor::rgb(245, 166, 35, 1));

  styling::setSystemVolume(0.9f);
  // At 0.099 s the starting volume of 0.5 still stands; one more millisecond completes the 0.1 s
  // delay.
  vt_.advance(0.099);
  EXPECT_FLOAT_EQ(os::device::SystemVolume::volume(), 0.5f);
  vt_.advance(0.001);
  EXPECT_FLOAT_EQ(os::device::SystemVolume::volume(), 0.9f);
}

}  // namespace
}  // namespace app
