/*
 * Builds a small view tree and checks the attribute dictionary made for each view, then the parent
 * lookup in the same tree. Each case pairs a view with the whole dictionary expected of it, so a
 * missing key and an extra one both fail.
 */
#include <gtest/gtest.h>

#include "os/social/FBSDKViewHierarchy.h"
#include "os/ui/UIButton.h"
#include "os/ui/UILabel.h"
#include "os/ui/UITextField.h"
#include "os/ui/UIView.h"

namespace {

using namespace os::ui;

// Each kind of view is described by its class, frame, tag, text and hint;
// a text field's typed text never appears.
TEST(FBSDKViewHierarchyTest, AttributesDescribeTheViewWithoutTypedText) {
  auto root = UIView::make<UIView>(CGRect{0, 0, 320, 480});
  auto button = UIButton::buttonWithType(UIButtonType::System);
  button->setFrame({10, 20, 100, 44});
  button->setTitle("Arm", UIControlStateNormal);
  // Only the button gets a tag; the other expected dictionaries have no "tag" key at all, not a
  // zero.
  button->setTag(7);
  auto label = UIView::make<UILabel>(CGRect{0, 0, 50, 10});
  label->setText("Status");
  label->setAccessibilityLabel("status label");
  auto field = UIView::make<UITextField>(CGRect{1, 2, 3, 4});
  // The field's expected dictionary has no "text" key, so typed text showing up there fails the
  // comparison.
  field->setText("secret pin 1234");
  field->setPlaceholder("PIN");
  root->addSubview(button);
  root->addSubview(label);
  root->addSubview(field);

  struct Case {
    std::shared_ptr<UIView> view;
    os::Dictionary expected;
  };
  // A frame of {10, 20, 100, 44} is expected as left 10, top 20, width 100 and height 44.
  auto dimension = [](double l, double t, double w, double h) {
    return os::Value(os::Dictionary{{"left", os::Value(l)},
                                    {"top", os::Value(t)},
                                    {"width", os::Value(w)},
                                    {"height", os::Value(h)}});
  };
  const Case cases[] = {
      {root, {{"classname", os::Value("UIView")}, {"dimension", dimension(0, 0, 320, 480)}}},
      {button,
       {{"classname", os::Value("UIButton")},
        {"dimension", dimension(10, 20, 100, 44)},
        {"tag", os::Value(7)},
        {"text", os::Value("Arm")}}},
      {label,
       {{"classname", os::Value("UILabel")},
        {"dimension", dimension(0, 0, 50, 10)},
        {"text", os::Value("Status")},
        {"hint", os::Value("status label")}}},
      {field,
       {{"classname", os::Value("UITextField")},
        {"dimension", dimension(1, 2, 3, 4)},
        {"hint", os::Value("PIN")}}},
  };
  for (const auto& c : cases) {
    auto attributes = FBSDKViewHierarchy::getDetailAttributesOf(c.view);
    // Stops the test before an empty result is dereferenced below.
    ASSERT_TRUE(attributes);
    EXPECT_EQ(os::Value(*attributes), os::Value(c.expected)) << c.view->className();
  }
  // A null view gives an empty result, and a null parent below, the same answer as for a root
  // without a superview.
  EXPECT_FALSE(FBSDKViewHierarchy::getDetailAttributesOf(nullptr));
  EXPECT_EQ(FBSDKViewHierarchy::getParent(button), root);
  EXPECT_EQ(FBSDKViewHierarchy::getParent(root), nullptr);
  EXPECT_EQ(FBSDKViewHierarchy::getParent(nullptr), nullptr);
}

}  // namespace
