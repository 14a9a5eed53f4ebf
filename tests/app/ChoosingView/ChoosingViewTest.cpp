/*
 * Checks the selectable tile and its view model by loading real tiles, tapping them through the
 * test driver and reading back properties and drawn pixels. Most tests follow one path: a view
 * model is built, makeView turns it into a tile bound to it, and the tile is placed in the test
 * window. From then on a tap travels from the button to the tile's flag, the view model's flag and
 * the tap event. Time moves when a test advances it, so animation states are exact. The last test
 * stands apart from the fixture because it expects the process to die.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/ChoosingView/ChoosingVM.h"
#include "app/ChoosingView/ChoosingView.h"
#include "app/Common/Look.h"
#include "os/rx/DisposeBag.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/TempDir.h"

namespace app {
namespace {

using os::ui::UIColor;
using testing::colorNear;

class ChoosingViewTest : public testing::AppTest {
 protected:
  // The starting state is set before the subscription, and the later counts rely on it not being
  // reported: after ringVM(true), the first tap must bring taps to 1, not 2.
  std::shared_ptr<ChoosingVM> ringVM(bool preselected) {
    auto vm = std::make_shared<ChoosingVM>(1, "Ring", "sm_ring_big", "sm_ring_big");
    vm->setIsSelectedVM(preselected);
    vm->isTapped().subscribe([this](const os::rx::Unit&) { taps++; }).disposed(bag);
    return vm;
  }
  // makeView answers a plain view pointer, so the cast also checks that a ChoosingVM builds a
  // ChoosingView. The frame's origin (16, 100) is repeated as x and y in the pixel test, so change
  // both together.
  std::shared_ptr<ChoosingView> show(const std::shared_ptr<ChoosingVM>& vm) {
    auto tile = std::dynamic_pointer_cast<ChoosingView>(vm->makeView());
    EXPECT_TRUE(tile);
    tile->setFrame({16, 100, 343, 172});
    showView(tile);
    return tile;
  }
  // The ring view stays in place whatever the selection. Its border colour alone tells the state:
  // the accent orange when selected, clear when not.
  os::ui::UIColor ringColor(const ChoosingView& tile) {
    return tile.selectionButton->orangeCircle->layer()->borderColor();
  }

  // Declared before bag so that it outlives it: members are destroyed in reverse order, so the
  // subscription that increments taps ends first.
  int taps = 0;
  os::rx::DisposeBag bag;
};

TEST_F(ChoosingViewTest, ABoundTileShowsItsViewModel) {
  auto vm =
      std::make_shared<ChoosingVM>(2, "Flash", "sm_flash_big", "sm_flash_big", "Blinks the torch");
  auto tile = show(vm);
  EXPECT_EQ(tile->descriptionLabel->text(), "Flash");
  EXPECT_EQ(tile->instructionLabel->text(), "Blinks the torch");
  ASSERT_TRUE(tile->imageView->image());
  EXPECT_EQ(tile->imageView->image()->name(), "sm_flash_big");
  EXPECT_TRUE(tile->imageView->isHidden()) << "only the animation image view shows";
  ASSERT_TRUE(tile->animation->image());
  EXPECT_EQ(tile->animation->image()->name(), "sm_flash_big");
  EXPECT_FALSE(tile->isSelected);
  EXPECT_EQ(ringColor(*tile), UIColor::clearColor());

  // The looping animation, hosted by the animation image view.
  auto anim = tile->animationView;
  ASSERT_TRUE(anim->animation()) << "the animation file loads";
  EXPECT_EQ(anim->superview(), tile->animation.get());
  EXPECT_EQ(anim->frame(), os::ui::CGRect(0, 0, 150, 150))
      << "the phone's screen is 667 points high";
  EXPECT_EQ(anim->loopMode(), os::ui::LottieLoopMode::Loop);
  EXPECT_EQ(anim->contentMode(), os::ui::UIViewContentMode::ScaleAspectFill);
  // One loop takes 1.6 seconds, so ten seconds cover about six of them. An animation that played
  // once would have stopped by now.
  time.advance(10);
  EXPECT_TRUE(anim->isAnimationPlaying()) << "it loops for as long as the tile lives";

  // Appearance.
  EXPECT_EQ(tile->backgroundColor(), backgroundBlack());
  EXPECT_EQ(tile->contentView->backgroundColor(), tileGray());
  auto& card = *tile->contentView->layer();
  EXPECT_EQ(card.cornerRadius(), 15);
  EXPECT_EQ(card.shadowRadius(), 5);
  EXPECT_EQ(card.shadowOpacity(), 0.3);
  EXPECT_EQ(card.shadowOffset(), (os::ui::CGSize{0, 0}));
  EXPECT_EQ(tile->descriptionLabel->textColor(), textGray());
  EXPECT_EQ(tile->descriptionLabel->font()->pointSize(), 20);
  EXPECT_EQ(tile->instructionLabel->textColor(), secondaryTextGray());
  EXPECT_EQ(tile->instructionLabel->font()->pointSize(), 13);
}

TEST_F(ChoosingViewTest, WithoutInstructionOrAnimationTheTextsAreEmpty) {
  // The short constructor is used to read the defaults. The tile below gets a view model with an
  // animation name, so there the instruction is the one text left out.
  ChoosingVM vm(3, "Vibration", "ic_vibration");
  EXPECT_EQ(vm.instruction(), "");
  EXPECT_EQ(vm.animationName(), "");
  EXPECT_FALSE(vm.isSelectedVM());
  auto tile = show(std::make_shared<ChoosingVM>(3, "Vibration", "ic_vibration", "ic_vibration"));
  // The bound tile holds an empty text, not a missing one. An unbound tile has no text value at
  // all, as AnotherKindOfViewModelIsIgnored shows.
  EXPECT_EQ(tile->instructionLabel->text(), "");
}

TEST_F(ChoosingViewTest, TapsFlipTheSelectionAndReportIt) {
  auto vm = ringVM(true);
  auto tile = show(vm);
  EXPECT_TRUE(tile->isSelected);
  EXPECT_EQ(ringColor(*tile), accentOrange()) << "a preselected tile shows the ring at once";

  // The tile and the view model keep separate copies of the selection. One tap has to change both,
  // recolour the ring and send one event, so the four are checked together.
  driver->tap(tile->selectionButton.require());
  EXPECT_FALSE(tile->isSelected);
  EXPECT_FALSE(vm->isSelectedVM());
  EXPECT_EQ(ringColor(*tile), UIColor::clearColor());
  EXPECT_EQ(taps, 1);

  driver->tap(tile->selectionButton.require());
  EXPECT_TRUE(tile->isSelected);
  EXPECT_TRUE(vm->isSelectedVM());
  EXPECT_EQ(ringColor(*tile), accentOrange());
  EXPECT_EQ(taps, 2);

  // The tile does not follow later changes made directly to the view model.
  vm->setIsSelectedVM(false);
  EXPECT_EQ(ringColor(*tile), accentOrange());
}

TEST_F(ChoosingViewTest, SetSelectionStoresAndReports) {
  auto vm = ringVM(false);
  vm->setSelection(true);
  EXPECT_TRUE(vm->isSelectedVM());
  // The value is already true here, so a count of 2 proves that repeated equal values are reported
  // and not filtered out.
  vm->setSelection(true);
  EXPECT_EQ(taps, 2) << "one event per call";
}

TEST_F(ChoosingViewTest, AnotherKindOfViewModelIsIgnored) {
  // Shares the base type that bind accepts but is no ChoosingVM. Its makeView gives nothing, which
  // is why the tile is loaded directly from its interface file.
  struct OtherVM : ViewVMP {
    std::shared_ptr<os::ui::UIView> makeView() override { return nullptr; }
  };
  auto tile = ChoosingView::loadFromNib();
  tile->setFrame({16, 100, 343, 172});
  tile->bind(std::make_shared<OtherVM>());
  showView(tile);
  // The tile keeps its state from loading: no text, the still picture visible and the animation
  // view without a parent.
  EXPECT_FALSE(tile->descriptionLabel->text().has_value());
  EXPECT_FALSE(tile->imageView->isHidden());
  EXPECT_EQ(tile->animationView->superview(), nullptr);
  driver->tap(tile->selectionButton.require());
  EXPECT_FALSE(tile->isSelected) << "the button has no effect";
  EXPECT_EQ(ringColor(*tile), UIColor::clearColor());
}

TEST_F(ChoosingViewTest, AnimationSizeDependsOnTheScreenHeight) {
  struct Case {
    double height, side;
  };
  // The switch lies at exactly 600 points: 599.5 still gives 100, while 600 already gives 150.
  for (auto c : {Case{480, 100}, Case{568, 100}, Case{599.5, 100}, Case{600, 150}, Case{667, 150},
                 Case{896, 150}})
    EXPECT_EQ(ChoosingView::animationSide(c.height), c.side) << c.height;
}

TEST_F(ChoosingViewTest, TheTileDoesNotKeepItselfAlive) {
  auto vm = ringVM(false);
  // The view model outlives the inner block on purpose. A strong reference to the tile held by the
  // view model's subscriptions, or by the tile's own callbacks, would keep the weak pointer from
  // expiring.
  std::weak_ptr<os::ui::UIView> weakTile;
  {
    auto tile = vm->makeView();
    weakTile = tile;
  }
  EXPECT_TRUE(weakTile.expired());
}

TEST_F(ChoosingViewTest, DrawsADarkCardWithTheIconAndTheRing) {
  auto tile = show(ringVM(true));
  time.advance(1.6);  // a whole loop: the ripple starts again, small and in the middle
  driver->savePNG(testing::outputPath("choosing_view.png"));
  const double x = 16, y = 100;
  EXPECT_TRUE(colorNear(colorAt({x + 2, y + 80}), backgroundBlack())) << "the tile around the card";
  EXPECT_TRUE(colorNear(colorAt({x + 250, y + 20}), tileGray())) << "the card";
  // The card's box starts 6 points inside the tile, so this point is in the box. It is 14.5 points
  // from the corner arc's centre on both axes, about 20.5 in a straight line, which is beyond the
  // radius of 15.
  EXPECT_TRUE(colorNear(colorAt({x + 6.5, y + 6.5}), backgroundBlack(), 12))
      << "the card's rounded corner";
  // The selection button: a disc with the orange ring inside its edge.
  const double bx = x + 6 + 271 + 25, by = y + 6 + 55 + 25;
  // With the tile at (16, 100) the button's centre is (318, 186). Going 15 points to the right
  // hits the middle of the 13-17 band.
  EXPECT_TRUE(colorNear(colorAt({bx + 15, by}), accentOrange()))
      << "ring (radius 13-17 for a 50-point button)";
  EXPECT_TRUE(colorNear(colorAt({bx, by}), backgroundBlack()));
  // The bell icon in the middle of the picture.
  EXPECT_TRUE(colorNear(colorAt({x + 6 + 5 + 75, y + 6 + 5 + 75 - 4}), accentOrange(), 20));
  // Moves into the next loop, so that the second picture shows the ripple under way.
  time.advance(0.5);
  driver->savePNG(testing::outputPath("choosing_view_ripple.png"));
}

TEST(ChoosingViewDeathTest, AnInterfaceFileOfTheWrongClassStopsTheProgram) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  morvi_test::ScopedTempDir bundle("choosing_view_bundle");
  auto dir = bundle.path();
  std::filesystem::create_directories(dir / "interfaces");
  // The file exists and parses, but its root is a plain UIView. The failure therefore comes from
  // the class mismatch and not from a missing file.
  std::ofstream(dir / "interfaces" / "ChoosingView.json") << R"({"root": {"class": "UIView"}})";
  // The block runs in a child process, so the changed bundle path does not reach later tests. The
  // last argument is a pattern that the child's error output must match.
  EXPECT_DEATH(
      {
        os::Bundle::setMainBundlePath(dir.string());
        ChoosingView::loadFromNib();
      },
      "error");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace app
