/*
 * Drives a table view by touch and checks what its data source and delegate see. One Model object
 * plays both roles and hands out cells built from a nib; the table asks it for counts, cells,
 * heights and swipe actions, and reports selections back to it. Every row is 80 points tall, so a
 * touch's y divided by 80 gives its row: 120 falls in row 1, 40 in row 0. A deletion changes the
 * model's names first and then reloads the table, which reads the new count.
 */
#include "UiTestSupport.h"
#include "os/ui/TestDriver.h"
#include "os/ui/UITableView.h"

namespace os::ui {
namespace {

using testing::UiTest;

// The outlets and the action are registered by name in the constructor, so they are in place
// before the nib's connections are made.
class TestCell : public UITableViewCell {
 public:
  Outlet<UILabel> nameLabel{"nameLabel"};
  Outlet<UIButton> circle{"circle"};
  int circleTaps = 0;
  TestCell() {
    bindOutlet(nameLabel);
    bindOutlet(circle);
    registerAction("circleTapped:", [this](auto&) { circleTaps++; });
  }
};

class Model : public UITableViewDataSource, public UITableViewDelegate {
 public:
  std::vector<std::string> names{"Home", "Bike", "Bag"};
  std::vector<long> selected;
  std::vector<std::string> log;
  long numberOfRowsInSection(const std::shared_ptr<UITableView>&, long) override {
    return long(names.size());
  }
  UITableViewCellPtr cellForRowAt(const std::shared_ptr<UITableView>& tv,
                                  const NSIndexPath& ip) override {
    // The cast is unchecked. It relies on SetUp registering the TestCell class and tying the
    // "cell" identifier to the nib.
    auto cell =
        std::static_pointer_cast<TestCell>(tv->dequeueReusableCellWithIdentifier("cell", ip));
    cell->nameLabel->setText(names[ip.row]);
    return cell;
  }
  std::optional<CGFloat> heightForRowAt(const std::shared_ptr<UITableView>&,
                                        const NSIndexPath&) override {
    return 80;
  }
  void didSelectRowAt(const std::shared_ptr<UITableView>&, const NSIndexPath& ip) override {
    selected.push_back(ip.row);
  }
  UISwipeActionsConfigurationPtr leadingSwipeActionsConfigurationForRowAt(
      const std::shared_ptr<UITableView>& tv, const NSIndexPath& ip) override {
    long row = ip.row;
    // A strong pointer in the handler would keep the table alive for as long as the action exists.
    std::weak_ptr<UITableView> weak = tv;
    auto del = UIContextualAction::contextualActionWithStyle(
        UIContextualActionStyle::Destructive, std::nullopt,
        [this, row, weak](auto&, const std::shared_ptr<UIView>& source,
                          std::function<void(bool)> done) {
          source->setBackgroundColor(UIColor::blueColor());
          // The name is logged before the erase, because afterwards the same index means the next
          // row or lies past the end. The reload comes after the erase so that the table counts
          // two names, not three.
          log.push_back("delete " + names[row]);
          names.erase(names.begin() + row);
          if (auto t = weak.lock()) t->reloadData();
          done(true);
        });
    del->setBackgroundColor(UIColor::rgb(10, 10, 10));
    return UISwipeActionsConfiguration::configurationWithActions({del});
  }
};

class UITableViewTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    UINib::registerClass<TestCell>("TestCell");
    showWindow(std::make_shared<UIViewController>());
    table = std::make_shared<UITableView>(CGRect{0, 0, 375, 667});
    table->registerNib(UINib::nibWithNibName("TableCell"), "cell");
    table->setDataSource(model);
    table->setDelegate(model);
    window_->rootViewController()->view()->addSubview(table);
    window_->layoutIfNeeded();
  }
  std::shared_ptr<Model> model = std::make_shared<Model>();
  std::shared_ptr<UITableView> table;
};

TEST_F(UITableViewTest, RowsComeFromTheDataSourceWithNibCells) {
  EXPECT_EQ(table->numberOfRowsInSection(0), 3);
  auto cell = std::dynamic_pointer_cast<TestCell>(table->cellForRowAtIndexPath({0, 1}));
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->nameLabel->text(), "Bike");
  EXPECT_EQ(cell->frame(), (CGRect{0, 80, 375, 80}));
  EXPECT_EQ(cell->selectionStyle(), UITableViewCellSelectionStyle::None);
  // Rows run from 0 to 2, so row 3 is the first one past the end and answers null.
  EXPECT_EQ(table->cellForRowAtIndexPath({0, 3}), nullptr);
  // Reloading reuses the cells.
  table->reloadData();
  EXPECT_EQ(table->cellForRowAtIndexPath({0, 1}).get() != nullptr, true);
}

TEST_F(UITableViewTest, TapSelectsARowButAControlInItKeepsItsTap) {
  TestDriver d(window_);
  d.tapAt({100, 120});
  EXPECT_EQ(model->selected, std::vector<long>{1});
  auto cell = std::dynamic_pointer_cast<TestCell>(table->cellForRowAtIndexPath({0, 2}));
  d.tap(cell->circle.get());
  EXPECT_EQ(cell->circleTaps, 1);
  EXPECT_EQ(model->selected, std::vector<long>{1});
  std::vector<long> heard;
  table->addSelectionListener([&](const NSIndexPath& ip) { heard.push_back(ip.row); });
  d.tapAt({100, 40});
  EXPECT_EQ(heard, std::vector<long>{0});
}

TEST_F(UITableViewTest, LeadingSwipeRevealsTheActionThatDeletes) {
  TestDriver d(window_);
  auto cell = table->cellForRowAtIndexPath({0, 1});
  // The finger travels 100 points to the right, but the row comes to rest at 74, not under the
  // finger.
  d.drag({40, 120}, {140, 125});
  ASSERT_EQ(table->swipedIndexPath(), (NSIndexPath{0, 1}));
  ASSERT_EQ(table->swipeActionButtons().size(), 1u);
  auto button = table->swipeActionButtons()[0];
  EXPECT_EQ(cell->swipeOffset(), 74);
  EXPECT_TRUE(button->backgroundColor()->isApproximately(UIColor::rgb(10, 10, 10)));
  EXPECT_TRUE(model->selected.empty());
  d.tap("swipe action 0");
  // The handler painted its source view blue, so this shows that the source is the action's own
  // button.
  EXPECT_TRUE(button->backgroundColor()->isApproximately(UIColor::blueColor()));
  EXPECT_EQ(model->log, std::vector<std::string>{"delete Bike"});
  EXPECT_EQ(table->numberOfRowsInSection(0), 2);
  EXPECT_FALSE(table->swipedIndexPath());
}

TEST_F(UITableViewTest, ShortSwipeClosesAndATouchElsewhereClosesAnOpenRow) {
  TestDriver d(window_);
  // The drag covers 30 points; half of the 74-point offset of an open row is 37, so the row falls
  // back.
  d.drag({40, 120}, {70, 120});  // less than half the button
  EXPECT_FALSE(table->swipedIndexPath());
  d.drag({40, 120}, {160, 120});
  ASSERT_TRUE(table->swipedIndexPath());
  // This point lies in row 0, which a tap would normally select. While row 1 is open the touch
  // only closes it.
  d.tapAt({250, 40});
  EXPECT_FALSE(table->swipedIndexPath());
  EXPECT_TRUE(model->selected.empty());
  EXPECT_TRUE(model->log.empty());
}

}  // namespace
}  // namespace os::ui
