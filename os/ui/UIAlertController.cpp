/*
 * Builds a message box from a controller, its actions and a private view with one button per
 * action. The controller holds the message and the action list; once its view is loaded,
 * setMessage() and addAction() call rebuild(), which makes the buttons anew in action order. A tap
 * goes from the button's closure to performAction(), which dismisses the box and then runs the
 * action's handler. The text spacing is written out in both headerHeight() and layoutSubviews(),
 * so a change to it belongs in both.
 */
#include "os/ui/UIAlertController.h"

#include <algorithm>
#include <optional>

#include "os/ui/NSLayoutConstraint.h"
#include "os/ui/UIGraphics.h"

namespace os::ui {

namespace {

constexpr CGFloat kWidth = 270, kButton = 44;
// A screen's own content: at least this tall, and this far above the buttons.
constexpr CGFloat kMinContent = 30, kContentGap = 20;

// The box: title, message, the screen's own subviews, buttons.
class AlertView : public UIView {
 public:
  // Keeps only a weak reference to the controller whose view this is. The labels made here join
  // the box on the first rebuild().
  explicit AlertView(std::weak_ptr<UIAlertController> alert)
      : UIView({0, 0, kWidth, 120}), alert_(std::move(alert)) {
    setBackgroundColor(UIColor(0.97, 0.97, 0.97, 1));
    layer()->setCornerRadius(13);
    setClipsToBounds(true);
    title_ = std::make_shared<UILabel>();
    title_->setFont(UIFont::boldSystemFontOfSize(17));
    title_->setTextAlignment(NSTextAlignment::Center);
    title_->setNumberOfLines(0);
    message_ = std::make_shared<UILabel>();
    message_->setFont(UIFont::systemFontOfSize(13));
    message_->setTextAlignment(NSTextAlignment::Center);
    message_->setNumberOfLines(0);
  }

  // Copies the controller's current texts and actions into the box. It discards the old buttons,
  // so a button pointer obtained earlier no longer belongs to the box afterwards.
  void rebuild() {
    auto alert = alert_.lock();
    if (!alert) return;
    // The labels are added once and reused by later rebuilds, unlike the buttons.
    if (title_->superview().get() != this) {
      addSubview(title_);
      addSubview(message_);
    }
    title_->setText(alert->title());
    message_->setText(alert->message());
    for (auto& b : buttons_) b->removeFromSuperview();
    buttons_.clear();
    for (auto& a : alert->actions()) {
      auto b = std::make_shared<UIButton>();
      b->setTitle(a->title(), UIControlStateNormal);
      b->setTitleColor(a->style() == UIAlertActionStyle::Destructive ? UIColor(1, 0.23, 0.19, 1)
                                                                     : UIColor::systemBlueColor(),
                       UIControlStateNormal);
      b->titleLabel()->setFont(a->style() == UIAlertActionStyle::Cancel
                                   ? UIFont::boldSystemFontOfSize(17)
                                   : UIFont::systemFontOfSize(17));
      b->setAccessibilityLabel(a->title());
      // The enabled state is copied at this moment; performAction() asks the action itself again.
      b->setEnabled(a->isEnabled());
      // Strong captures would let the button's closure keep alive the controller whose box holds
      // that button.
      std::weak_ptr<UIAlertController> weakAlert = alert_;
      std::weak_ptr<UIAlertAction> weakAction = a;
      b->addAction(
          [weakAlert, weakAction](const std::shared_ptr<UIControl>&) {
            auto al = weakAlert.lock();
            auto ac = weakAction.lock();
            if (al && ac) al->performAction(ac);
          },
          UIControlEventTouchUpInside);
      addSubview(b);
      // Position i here matches position i in the controller's actions; buttonForAction() relies
      // on it.
      buttons_.push_back(b);
    }
    setNeedsLayout();
  }

  std::shared_ptr<UIButton> button(size_t i) const {
    return i < buttons_.size() ? buttons_[i] : nullptr;
  }

  // Height of the text area with its margins, measured at 238 points (270 less 16 on each side). A
  // title 21 high and a message 16 high give 20 + 21 + 4 + 16 + 20 = 81; an empty text adds
  // nothing.
  CGFloat headerHeight() const {
    CGFloat h = 20;
    if (title_->text() && !title_->text()->empty())
      h += title_->sizeThatFits({kWidth - 32, 0}).height;
    if (message_->text() && !message_->text()->empty())
      h += 4 + message_->sizeThatFits({kWidth - 32, 0}).height;
    return h + 20;
  }

  // One or two buttons take one row of 44, since two share it; three take 3 * 44 = 132.
  CGFloat buttonsHeight() const {
    if (buttons_.empty()) return 0;
    return buttons_.size() == 2 ? kButton : kButton * buttons_.size();
  }

  bool isInternal(const UIView* v) const {
    if (v == title_.get() || v == message_.get()) return true;
    return std::any_of(buttons_.begin(), buttons_.end(), [v](auto& b) { return b.get() == v; });
  }

  // Where a screen's own subview is pinned to the box (constants of the
  // equality constraints between the two).
  struct Pins {
    std::optional<CGFloat> left, right, top, bottom;
  };
  // Reads only equality constraints that run from the subview to this box on the same attribute;
  // others are skipped. Leading counts as left and trailing as right, and if two constraints set
  // the same side, the later one wins.
  Pins pinsOf(const UIView& s) const {
    Pins p;
    for (auto& c : s.constraintsAffectingLayout()) {
      if (c->firstItem().get() != &s || c->secondItem().get() != this ||
          c->relation() != NSLayoutRelation::Equal || c->firstAttribute() != c->secondAttribute())
        continue;
      switch (c->firstAttribute()) {
        case NSLayoutAttribute::Left:
        case NSLayoutAttribute::Leading:
          p.left = c->constant();
          break;
        case NSLayoutAttribute::Right:
        case NSLayoutAttribute::Trailing:
          p.right = c->constant();
          break;
        case NSLayoutAttribute::Top:
          p.top = c->constant();
          break;
        case NSLayoutAttribute::Bottom:
          p.bottom = c->constant();
          break;
        default:
          break;
      }
    }
    return p;
  }

  // A screen's own subview pinned to the box's top and bottom is content the
  // box lays out itself (see the header).
  bool isContent(const UIView& s) const {
    // The box's own labels and buttons are excluded first, so they can't be taken for content
    // however they are constrained.
    if (isInternal(&s)) return false;
    const Pins p = pinsOf(s);
    return p.top && p.bottom;
  }

  static CGFloat contentHeight(const UIView& s) {
    return std::max<CGFloat>(kMinContent, s.intrinsicContentSize().height);
  }

  // Answers false for content, because layoutSubviews() sets those frames itself.
  bool constraintsPlaceSubview(const UIView& s) const override { return !isContent(s); }

  // Takes the larger of the text height and each content's need, not their sum, because a top pin
  // is measured from the box's top edge. With a top pin of 50, an intrinsic height of 12 and two
  // buttons, the content needs 50 + 30 + 20 + 44 = 144.
  CGSize sizeThatFits(CGSize) const override {
    CGFloat h = headerHeight() + buttonsHeight();
    for (auto& s : subviews()) {
      if (!isContent(*s)) continue;
      h = std::max(h, *pinsOf(*s).top + contentHeight(*s) + kContentGap + buttonsHeight());
    }
    return {kWidth, h};
  }

  // Places the texts downwards from 20, the content at its pins, and the buttons upwards from the
  // bottom edge. An empty title gets zero height and leaves y at 20, so the message moves up into
  // its place.
  void layoutSubviews() override {
    CGFloat y = 20, w = bounds().width();
    if (title_->text() && !title_->text()->empty()) {
      CGFloat th = title_->sizeThatFits({w - 32, 0}).height;
      title_->setFrame({16, y, w - 32, th});
      y += th + 4;
    } else {
      title_->setFrame({16, y, w - 32, 0});
    }
    CGFloat mh = message_->text() && !message_->text()->empty()
                     ? message_->sizeThatFits({w - 32, 0}).height
                     : 0;
    message_->setFrame({16, y, w - 32, mh});
    for (auto& s : subviews()) {
      if (!isContent(*s)) continue;
      const Pins p = pinsOf(*s);
      CGRect f = s->frame();
      if (p.left) f.origin.x = *p.left;
      // A right pin is normally negative for an inset: in a box 270 wide, left 16 and right -16
      // give 270 - 16 - 16 = 238. The floor at 0 covers pins that cross.
      if (p.left && p.right) f.size.width = std::max<CGFloat>(0, w + *p.right - *p.left);
      // With only a right pin the subview keeps its width and is moved: 100 wide with right -16
      // starts at 270 - 16 - 100 = 154.
      if (!p.left && p.right) f.origin.x = w + *p.right - f.size.width;
      f.origin.y = *p.top;
      f.size.height = contentHeight(*s);
      s->setFrame(f);
    }
    CGFloat top = bounds().height() - buttonsHeight();
    for (size_t i = 0; i < buttons_.size(); i++) {
      if (buttons_.size() == 2)
        buttons_[i]->setFrame({i * w / 2, top, w / 2, kButton});
      else
        buttons_[i]->setFrame({0, top + i * kButton, w, kButton});
    }
  }

  // Draws half-point separators: one above the buttons, then a vertical one between two buttons or
  // one above each further row. Three buttons in a box 200 high start at 68, with lines at 67.5,
  // 111.5 and 155.5.
  void drawRect(CGContext& ctx, const CGRect& rect) override {
    if (buttons_.empty()) return;
    CGFloat top = rect.height() - buttonsHeight();
    ctx.setFillColor(UIColor(0, 0, 0, 0.2));
    ctx.fillRect({0, top - 0.5, rect.width(), 0.5});
    if (buttons_.size() == 2) ctx.fillRect({rect.width() / 2 - 0.25, top, 0.5, kButton});
    for (size_t i = 1; buttons_.size() != 2 && i < buttons_.size(); i++)
      ctx.fillRect({0, top + i * kButton - 0.5, rect.width(), 0.5});
  }

 private:
  std::weak_ptr<UIAlertController> alert_;
  std::shared_ptr<UILabel> title_, message_;
  std::vector<std::shared_ptr<UIButton>> buttons_;
};

}  // namespace

std::shared_ptr<UIAlertAction> UIAlertAction::actionWithTitle(std::optional<std::string> title,
                                                              UIAlertActionStyle style,
                                                              Handler handler) {
  auto a = std::make_shared<UIAlertAction>();
  a->title_ = std::move(title);
  a->style_ = style;
  a->handler_ = std::move(handler);
  return a;
}

std::shared_ptr<UIAlertController> UIAlertController::alertControllerWithTitle(
    std::optional<std::string> title, std::optional<std::string> message,
    UIAlertControllerStyle style) {
  auto a = std::make_shared<UIAlertController>();
  a->setTitle(std::move(title));
  a->message_ = std::move(message);
  a->style_ = style;
  return a;
}

void UIAlertController::setMessage(std::optional<std::string> m) {
  message_ = std::move(m);
  // The cast holds because loadView() installs an AlertView. Before loading there is nothing to
  // refresh, as loadView() ends with a rebuild.
  if (isViewLoaded()) static_cast<AlertView&>(*view()).rebuild();
}

void UIAlertController::addAction(const UIAlertActionPtr& action) {
  // Null actions are dropped here, so the rest of the code can dereference the entries unchecked.
  if (!action) return;
  actions_.push_back(action);
  if (isViewLoaded()) static_cast<AlertView&>(*view()).rebuild();
}

void UIAlertController::loadView() {
  auto v = std::make_shared<AlertView>(sharedAs<UIAlertController>());
  setView(v);
  v->rebuild();
}

// Finds the button through the action's position, so an action added twice yields its first button
// and an unknown one yields null.
std::shared_ptr<UIButton> UIAlertController::buttonForAction(const UIAlertActionPtr& action) {
  auto it = std::find(actions_.begin(), actions_.end(), action);
  if (it == actions_.end()) return nullptr;
  return static_cast<AlertView&>(*view()).button(size_t(it - actions_.begin()));
}

void UIAlertController::performAction(const UIAlertActionPtr& action) {
  if (!action || !action->isEnabled()) return;
  // Dismissing may release the last outside reference, so this one keeps the controller alive
  // until the handler returns.
  auto keep = sharedAs<UIAlertController>();
  dismissViewControllerAnimated(false);
  if (action->handler()) action->handler()(action);
}

}  // namespace os::ui
