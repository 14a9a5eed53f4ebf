/*
 * Checks which picture the image provider answers for actions, settings rows and hints, first by
 * name and then by pixels for the two that are recoloured. Recolouring is verified against the
 * source image, whose alpha must survive while its colour is replaced. The last test points the
 * main bundle at an empty directory, to show that missing files give empty images and not null
 * pointers. It also checks that the styling functions of the core agree with the provider.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/Common/ImageProvider.h"
#include "app/Common/Look.h"
#include "app/core/Styling.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/TempDir.h"

namespace app {
namespace {

using os::ui::UIImagePtr;

// A null entry becomes "<null>", so it shows up as a readable mismatch in the comparison and does
// not crash the test.
std::vector<std::string> names(const std::vector<UIImagePtr>& images) {
  std::vector<std::string> out;
  for (auto& i : images) out.push_back(i ? i->name() : "<null>");
  return out;
}

class ImageProviderTest : public testing::AppTest {};

TEST_F(ImageProviderTest, ActionImagesFollowAFixedOrder) {
  using A = Action;
  struct Case {
    std::optional<std::vector<Action>> actions;
    std::vector<std::string> expected;
  };
  // The result depends on which actions are present, not on their order or number: vibration,
  // flashlight, vibration gives the flash icon and then a single vibration icon. No list and an
  // empty list both give no images.
  const Case cases[] = {
      {std::nullopt, {}},
      {std::vector<A>{}, {}},
      {std::vector<A>{A::vibration, A::flashlight, A::vibration}, {"sm_flash_big", "ic_vibration"}},
      {std::vector<A>{A::vibration, A::ring}, {"sm_ring_big", "ic_vibration"}},
      {std::vector<A>{A::ring, A::vibration, A::flashlight},
       {"sm_flash_big", "sm_ring_big", "ic_vibration"}},
  };
  for (const auto& c : cases) {
    auto images = ImageProvider::actionImage(c.actions);
    EXPECT_EQ(names(images), c.expected);
    for (auto& image : images) EXPECT_FALSE(image->isEmpty());
  }
}

TEST_F(ImageProviderTest, SettingsIconsAndHintIllustrations) {
  // Battery and killApp share one icon.
  EXPECT_EQ(ImageProvider::tintedImage(SettingsCellType::battery)->name(), "check.png");
  EXPECT_EQ(ImageProvider::tintedImage(SettingsCellType::killApp)->name(), "check.png");
  EXPECT_EQ(ImageProvider::tintedImage(SettingsCellType::facebook)->name(), "fb.png");
  EXPECT_EQ(ImageProvider::tintedImage(SettingsCellType::twitter)->name(), "twitterIcon");
  for (auto type : {SettingsCellType::battery, SettingsCellType::facebook,
                    SettingsCellType::twitter, SettingsCellType::appstore})
    EXPECT_FALSE(ImageProvider::tintedImage(type)->isEmpty()) << int(type);

  using K = SettingsHint::Kind;
  // A null pointer means that this kind of hint has no picture. A picture whose file is missing is
  // a non-null, empty image instead, as MissingResourcesGiveEmptyImages checks.
  EXPECT_EQ(ImageProvider::hintImage({K::empty, {}}), nullptr);
  EXPECT_EQ(ImageProvider::hintImage({K::instruction, {}})->name(), "instructions.png");
  EXPECT_EQ(ImageProvider::hintImage({K::guardPhone, {}})->name(), "instructionsPhone.png");
  EXPECT_EQ(ImageProvider::hintImage({K::guardLaptop, {}})->name(), "instructionsLaptop.png");
  EXPECT_EQ(ImageProvider::hintImage({K::guardCase, {}})->name(), "instructionsCase.png");
}

// Every visible pixel has the colour, with the source's own alpha.
void expectRecolored(const os::ui::UIImage& out, const os::ui::UIImage& source,
                     const os::ui::UIColor& color) {
  // Sizes and scale have to agree first, because the loops use the same x and y in both images.
  ASSERT_EQ(out.size(), source.size());
  ASSERT_EQ(out.scale(), source.scale());
  ASSERT_EQ(out.pixelWidth(), source.pixelWidth());
  int visible = 0;
  for (int y = 0; y < out.pixelHeight(); y++)
    for (int x = 0; x < out.pixelWidth(); x++) {
      auto got = out.pixelColor(x, y);
      auto alpha = source.pixelColor(x, y).alpha();
      // Allows for rounding of alpha to 8 bits: one step of 255 passes, two do not.
      ASSERT_NEAR(got.alpha(), alpha, 1.5 / 255) << x << "," << y;
      if (alpha < 0.2) continue;  // too faint for its colour to be exact
      visible++;
      // Alpha is raised to 1 so that the colours alone are compared; alpha was checked just above.
      ASSERT_TRUE(testing::colorNear(got.colorWithAlphaComponent(1), color, 8)) << x << "," << y;
    }
  // Keeps a blank or nearly blank picture from passing just because the loop found nothing to
  // compare.
  EXPECT_GT(visible, 100);
}

TEST_F(ImageProviderTest, StarAndGuardAreRecoloredFromTheirAlpha) {
  auto star = os::ui::UIImage::imageNamed("star");
  ASSERT_TRUE(star);
  // As light as the other link rows' icons, so that it shows on the dark tile.
  expectRecolored(*ImageProvider::tintedImage(SettingsCellType::appstore), *star, textGray());

  auto guard = os::ui::UIImage::imageNamed("instructionsMorvi");
  // Has to stop the test on null, since the source is dereferenced for the comparison below.
  ASSERT_TRUE(guard);
  auto hint = ImageProvider::hintImage({SettingsHint::Kind::morvi, {}});
  expectRecolored(*hint, *guard, darkGray());
  os::ui::UIImageWritePNG(hint, testing::outputPath("hint_morvi.png"));
}

TEST_F(ImageProviderTest, MissingResourcesGiveEmptyImages) {
  morvi_test::ScopedTempDir bundle("image_provider_empty_bundle");
  auto dir = bundle.path();
  os::Bundle::setMainBundlePath(dir.string());
  // The appstore icon here and the morvi hint below are the recoloured ones, so they also show
  // that recolouring copes with an empty source.
  for (auto type : {SettingsCellType::battery, SettingsCellType::facebook,
                    SettingsCellType::twitter, SettingsCellType::appstore}) {
    auto image = ImageProvider::tintedImage(type);
    ASSERT_TRUE(image);
    EXPECT_TRUE(image->isEmpty());
  }
  for (auto kind : {SettingsHint::Kind::morvi, SettingsHint::Kind::guardCase}) {
    auto image = ImageProvider::hintImage({kind, {}});
    ASSERT_TRUE(image);
    EXPECT_TRUE(image->isEmpty());
  }
  auto actions = ImageProvider::actionImage(std::vector<Action>{Action::ring, Action::vibration});
  // Stops the test on a wrong size, since the next check indexes the list.
  ASSERT_EQ(actions.size(), 2u) << "one entry per action kind, even when its icon is missing";
  EXPECT_TRUE(actions[0] && actions[0]->isEmpty());
  // The alarm core answers the same: one implementation behind both.
  auto fromCore = styling::actionImage(std::vector<Action>{Action::flashlight});
  ASSERT_EQ(fromCore.size(), 1u);
  EXPECT_TRUE(fromCore[0] && fromCore[0]->isEmpty());
  // Compares addresses, not colours: both names have to lead to the same object.
  EXPECT_EQ(&styling::accentOrange(), &accentOrange());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace app
