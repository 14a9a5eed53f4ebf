/*
 * Loads views and controllers from JSON interface files and checks how the objects in a file are
 * tied to their C++ owner. The owner first registers its outlets, collections and actions by name;
 * instantiating the file against that owner then matches the names in the file with them. Outlets
 * do not keep their objects alive, so the loaded tree needs a holder, either a root pointer or a
 * superview. Read faults that pass are retried, while mismatches between file and code end the
 * process, which the death tests check by message.
 */
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "UiTestSupport.h"
#include "os/ui/NSLayoutConstraint.h"
#include "os/ui/Renderer.h"
#include "os/ui/TestDriver.h"
#include "os/ui/UIButton.h"
#include "os/ui/UILabel.h"
#include "os/ui/UINib.h"
#include "os/ui/UITextField.h"
#include "tests/support/FailingReads.h"

namespace os::ui {
namespace {

using morvi_test::FailingCalls;
using morvi_test::FailingReads;
using morvi_test::ScopedFailingReads;
using testing::UiTest;

// A composite view that loads its own interface file in its constructor.
class PanelView : public UIView {
 public:
  // The string is the name the file uses for the outlet; it has to match the file, not the C++
  // member.
  Outlet<UIView> contentView{"contentView"};
  Outlet<UILabel> titleLabel{"titleLabel"};
  Outlet<UIView> footer{"footer"};
  // Unlike the outlets this holds strong pointers, so the buttons outlive the loaded tree if the
  // tree is released first.
  std::vector<std::shared_ptr<UIButton>> keys;
  std::vector<std::string> pressed;
  std::vector<std::string> awoken;

  // The bindings must come before instantiateWithOwner, because that call connects the file's
  // names to what the owner has registered by then. An outlet bound later would be unknown to the
  // file.
  explicit PanelView(const std::string& file = "PanelView") : UIView(CGRect{0, 0, 200, 100}) {
    bindOutlet(contentView);
    bindOutlet(titleLabel);
    bindOutlet(footer);
    bindOutletCollection("keys", keys);
    registerAction("keyPressed:", [this](const std::shared_ptr<NSObject>& sender) {
      auto b = std::dynamic_pointer_cast<UIButton>(sender);
      // A sender that is not a button, or a button without a title, is recorded as an empty
      // string, so each press still leaves one entry.
      pressed.push_back(b && b->currentTitle() ? *b->currentTitle() : "");
    });
    auto objects = UINib::nibWithNibName(file)->instantiateWithOwner(this);
    // at() throws if the file produced no objects, where operator[] would read past the end.
    root = std::dynamic_pointer_cast<UIView>(objects.at(0));
  }
  // Holds the loaded tree. The object list is local to the constructor and the outlets are weak,
  // so without this the label and footer would be gone when the constructor returned.
  std::shared_ptr<UIView> root;
};

// Records awakeFromNib order.
std::vector<std::string>* gAwake = nullptr;
class AwakeLabel : public UILabel {
 public:
  // The text from the file is already set when this runs, which is what lets the record tell the
  // labels apart.
  void awakeFromNib() override {
    if (gAwake) gAwake->push_back(text() ? *text() : "");
  }
};

// Loads its own file when it is made, as composite views do.
class SelfLoading : public UIView {
 public:
  Outlet<UILabel> label{"label"};
  SelfLoading() { bindOutlet(label); }
  // Runs after the constructor has bound the outlet. Adding the loaded label as a subview gives it
  // an owner, so no separate root pointer is needed here.
  void viewDidInit() override {
    auto objects = UINib::nibWithNibName("SelfLoading")->instantiateWithOwner(this);
    addSubview(std::dynamic_pointer_cast<UIView>(objects.at(0)));
  }
};

class UINibTest : public UiTest {};

TEST_F(UINibTest, ViewsMadeByCodeOrByAFileRunViewDidInit) {
  writeFile("SelfLoading.json",
            R"({"root": {"class": "UILabel", "outlet": "label", "text": "inner"}})");
  auto made = UIView::make<SelfLoading>();
  EXPECT_EQ(made->label->text(), "inner");
  EXPECT_EQ(made->subviews().size(), 1u);
  // Registration is what lets a file name this C++ class in its "class" entry; the file below then
  // creates one and sets its frame on top of what the class loads for itself.
  UINib::registerClass<SelfLoading>("SelfLoading");
  auto objects =
      UINib::nibWithJSON("Outer", R"({"root": {"class": "SelfLoading", "frame": [0, 0, 50, 20]}})")
          ->instantiateWithOwner(nullptr);
  auto inFile = std::dynamic_pointer_cast<SelfLoading>(objects.at(0));
  ASSERT_TRUE(inFile);
  EXPECT_EQ(inFile->label->text(), "inner");
  EXPECT_EQ(inFile->frame(), (CGRect{0, 0, 50, 20}));
}

TEST_F(UINibTest, LoadsTheTreeAndConnectsOutletsAndActions) {
  auto panel = std::make_shared<PanelView>();
  // The root has to be in the panel's tree for the panel's layout pass further down to reach the
  // footer.
  panel->addSubview(panel->root);
  EXPECT_EQ(panel->contentView.get(), panel->root);
  EXPECT_EQ(panel->titleLabel->text(), "Hello");
  EXPECT_EQ(panel->titleLabel->font()->fontName(), "VarelaRound-Regular");
  EXPECT_TRUE(panel->titleLabel->textColor().isApproximately(UIColor::rgb(200, 200, 200)));
  EXPECT_EQ(panel->titleLabel->textAlignment(), NSTextAlignment::Center);
  ASSERT_EQ(panel->keys.size(), 2u);
  EXPECT_EQ(panel->keys[1]->currentTitle(), "2");
  EXPECT_TRUE(panel->root->backgroundColor()->isApproximately(UIColor::rgb(10, 10, 10)));
  EXPECT_EQ(panel->titleLabel->interfaceNames(), std::vector<std::string>{"titleLabel"});

  panel->keys[0]->sendActionsForControlEvents(UIControlEventTouchUpInside);
  panel->keys[1]->sendActionsForControlEvents(UIControlEventTouchUpInside);
  EXPECT_EQ(panel->pressed, (std::vector<std::string>{"1", "2"}));

  // The footer is pinned to the left, right and bottom edges, 10 high.
  panel->layoutIfNeeded();
  EXPECT_EQ(panel->footer->frame(), (CGRect{0, 90, 200, 10}));
  // Only the root is resized, and the footer follows its pinned edges: y becomes 200 - 10 = 190
  // and the width 300.
  panel->root->setFrame({0, 0, 300, 200});
  panel->layoutIfNeeded();
  EXPECT_EQ(panel->footer->frame(), (CGRect{0, 190, 300, 10}));
}

TEST_F(UINibTest, OutletsAreWeakAndActionsStopWithTheirOwner) {
  auto panel = std::make_shared<PanelView>();
  std::weak_ptr<UILabel> label = panel->titleLabel.get();
  // This copy keeps the button alive after its panel is destroyed. The action captured the panel's
  // raw this pointer, so running it then would use freed memory; the send at the end shows that it
  // does not run.
  auto key = panel->keys[0];
  panel->root.reset();  // nothing holds the loaded tree but the keys collection
  EXPECT_TRUE(label.expired());
  EXPECT_FALSE(panel->titleLabel);
  panel.reset();
  key->sendActionsForControlEvents(UIControlEventTouchUpInside);  // owner gone: nothing runs
}

TEST_F(UINibTest, RegisteredClassesAwakeInFileOrderAfterConnecting) {
  UINib::registerClass<AwakeLabel>("AwakeLabel");
  std::vector<std::string> order;
  // The pointer refers to a local vector, so it is reset right after loading, before the vector
  // can go out of scope.
  gAwake = &order;
  auto nib = UINib::nibWithJSON("Inline", R"({"root": {"subviews": [
      {"class": "AwakeLabel", "text": "a"}, {"class": "AwakeLabel", "text": "b",
       "subviews": [{"class": "AwakeLabel", "text": "c"}]}]}})");
  auto objects = nib->instantiateWithOwner(nullptr);
  gAwake = nullptr;
  // A parent wakes before its children and siblings wake in file order: "b" comes before its own
  // subview "c". The result list holds only the top object, not the nested ones.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(objects.size(), 1u);
}

TEST_F(UINibTest, ViewControllerLoadsTheFileNamedAfterItsClass) {
  // The class name matters: the controller looks for an interface file called exactly that when no
  // other name is given.
  class ScreenVC : public UIViewController {
   public:
    Outlet<UIButton> okButton{"okButton"};
    Outlet<UITextField> nameField{"nameField"};
    Outlet<UIView> panel{"panel"};
    // A constraint can be an outlet as well as a view, which lets code change the layout the file
    // set up.
    Outlet<NSLayoutConstraint> panelHeight{"panelHeight"};
    int oks = 0;
    bool loaded = false;
    ScreenVC() {
      bindOutlet(okButton);
      bindOutlet(nameField);
      bindOutlet(panel);
      bindOutlet(panelHeight);
      registerAction("ok:", [this](auto&) { oks++; });
    }
    // Outlets must already be connected when viewDidLoad runs, as screens use them there.
    void viewDidLoad() override { loaded = okButton && nameField; }
  };
  auto vc = std::make_shared<ScreenVC>();
  EXPECT_EQ(vc->nibName(), "ScreenVC");
  showWindow(vc);
  EXPECT_TRUE(vc->loaded);
  TestDriver d(window_);
  d.tap("ok");
  // The second tap goes by the button's outlet name. Both taps end in the "ok:" action, hence the
  // count of 2.
  d.tap("okButton");
  EXPECT_EQ(vc->oks, 2);
  EXPECT_EQ(vc->nameField->placeholder(), "Type alarm name");
  window_->layoutIfNeeded();
  EXPECT_EQ(vc->panel->frame().height(), 120);
  // A new constant shows in the frame after the next layout pass, not at once.
  vc->panelHeight->setConstant(60);
  window_->layoutIfNeeded();
  EXPECT_EQ(vc->panel->frame().height(), 60);
}

TEST_F(UINibTest, ControllerWithoutAFileGetsAPlainScreenSizedView) {
  auto vc = std::make_shared<UIViewController>();
  EXPECT_EQ(vc->view()->frame(), (CGRect{0, 0, 375, 667}));
  EXPECT_FALSE(UINib::exists("UIViewController"));
}

// An interface file that cannot be read for now (no descriptor left, an
// I/O error, no memory) is read again, and loads.
TEST_F(UINibTest, AFileThatCannotBeReadForNowIsReadAgain) {
  MORVI_UNDER_FAILING_READS();
  const std::pair<const char*, int> faults[] = {{"open", EMFILE}, {"read", EIO}, {"read", ENOMEM}};
  for (const auto& [calls, error] : faults) {
    SCOPED_TRACE(std::string(calls) + " " + std::strerror(error));
    ScopedFailingReads failing(FailingCalls{"PanelView.json", calls, error, 1, 0, 2});
    PanelView panel;
    // Shows that the faults were really met, twice; otherwise the test would also pass if no read
    // had failed at all.
    EXPECT_EQ(FailingReads::failed(), 2u);
    ASSERT_TRUE(panel.root);
    EXPECT_EQ(panel.titleLabel->text(), "Hello");
  }
}

using UINibDeathTest = UINibTest;

// One that still cannot be read stops the process naming the file and the
// system's reason.
TEST_F(UINibDeathTest, AFileThatStaysUnreadableStopsTheProcessNamingItAndWhy) {
  MORVI_UNDER_FAILING_READS();
  // Here the fault outlasts the retries, whereas in the test above it ended after two failures.
  ScopedFailingReads failing(FailingCalls{"PanelView.json", "open", EMFILE});
  // EXPECT_DEATH runs the block in a child process and matches the pattern against its standard
  // error, so the test program itself carries on.
  EXPECT_DEATH({ PanelView p; },
               "interface file \"PanelView\": cannot be read: .*/PanelView.json: Too many open files");
}

TEST_F(UINibDeathTest, MissingOutletStopsTheProcessNamingIt) {
  // The file leaves "footer" out.
  writeFile("PanelNoFooter.json", R"({"objects": [{"outlet": "contentView",
      "subviews": [{"class": "UILabel", "outlet": "titleLabel"},
                   {"class": "UIButton", "outletCollection": "keys"}]}]})");
  EXPECT_DEATH({ PanelView p("PanelNoFooter"); },
               "PanelNoFooter.*outlet \"footer\" of PanelView is not connected");
}

TEST_F(UINibDeathTest, UnknownOutletClassAndFileStopTheProcess) {
  // The reverse of a missing outlet: the file names one that the owner never bound.
  EXPECT_DEATH({ PanelView p("UnknownOutlet"); }, "PanelView has no outlet named \"noSuchOutlet\"");
  EXPECT_DEATH(
      { UINib::nibWithJSON("X", R"({"root": {"class": "Nope"}})")->instantiateWithOwner(nullptr); },
      "unknown class \"Nope\"");
  EXPECT_DEATH({ PanelView p("Absent"); }, "interface file \"Absent\": not found");
  // Both calls are inside the block, so the check holds whether the text is parsed when the nib is
  // made or when it is instantiated.
  EXPECT_DEATH({ UINib::nibWithJSON("Bad", "{")->instantiateWithOwner(nullptr); },
               "Bad.*not valid JSON");
}

TEST_F(UINibDeathTest, ReadingAnUnconnectedOutletStopsTheProcess) {
  Outlet<UILabel> label{"nameLabel"};
  // Asking an empty outlet whether it is connected is allowed and answers false; going through it
  // with -> stops the process and names it.
  EXPECT_FALSE(label);
  EXPECT_DEATH(label->setText("x"), "outlet 'nameLabel' is used but not connected");
}

}  // namespace
}  // namespace os::ui
