/*
 * Lays out one settings row and turns touches near the right edge into an event, a darkened tile
 * and the row's action. The caller runs setup() for text and looks and sets the type field
 * separately; touch handling reads only that field. touchesBegan leads to handleTouch, which
 * darkens the row, while an ended and a cancelled touch both lead to restoreBackground, which
 * fades it back.
 */
#include "app/SettingsVC/SettingsCell.h"

#include "app/Common/Look.h"
#include "os/ui/NSAttributedString.h"
#include "os/ui/UIApplication.h"
#include "os/ui/UIScreen.h"
#include "os/ui/UITouch.h"

namespace app {

namespace {
constexpr os::ui::CGFloat kActiveZone = 100.0;
constexpr double kRestoreDuration = 0.2;

// Takes an optional so that restoreBackground can pass the type field as it is: an empty optional
// compares unequal to every type, so a row without a type counts as no link.
bool isLink(std::optional<SettingsCellType> type) {
  return type == SettingsCellType::facebook || type == SettingsCellType::twitter ||
         type == SettingsCellType::appstore;
}
}  // namespace

SettingsCell::SettingsCell(const os::ui::CGRect& frame)
    : UIView(frame),
      ratingAction([] {}),
      label(std::make_shared<os::ui::UILabel>()),
      eventManager(std::make_shared<EventManager>()) {}

void SettingsCell::awakeFromNib() {
  setFrame({0, 0, 100, 100});
}

const char* SettingsCell::text(SettingsCellType type) {
  switch (type) {
    case SettingsCellType::battery:
      return "Morvi take care of your battery. Screen will be darken during all armed mode.";
    case SettingsCellType::killApp:
      return "Alarms with ring will work even in the background.";
    case SettingsCellType::facebook:
      return "Let's meet on Facebook!";
    case SettingsCellType::twitter:
      return "Let's meet on Twitter!";
    case SettingsCellType::appstore:
      return "Do you like Morvi?";
  }
  // The switch names all five types, so only a value outside the enumeration gets here.
  return "";
}

void SettingsCell::setup(SettingsCellType cellType) {
  addSubview(label);
  os::ui::NSParagraphStyle paragraph;
  paragraph.lineSpacing = 3.0;
  os::ui::NSTextAttributes attributes;
  attributes.paragraphStyle = paragraph;
  label->setAttributedText(os::ui::NSAttributedString(text(cellType), attributes));
  label->setNumberOfLines(2);
  label->autoPinEdgeToSuperviewEdge(os::ui::ALEdge::Top, 0);
  label->autoPinEdgeToSuperviewEdge(os::ui::ALEdge::Bottom, 0);
  label->autoPinEdgeToSuperviewEdge(os::ui::ALEdge::Left, 15);
  // The wide right margin leaves room for the icon that SettingsVC::buildRows pins 20 points from
  // the same edge: 50 - 20 = 30 points for the icon before it meets the text.
  label->autoPinEdgeToSuperviewEdge(os::ui::ALEdge::Right, 50);
  if (isLink(cellType)) {
    Look::styleButton({sharedAs<UIView>()}, ViewStyle::style7);
    Look::styleLabel({label}, LabelStyle::style11);
  } else {
    Look::styleButton({sharedAs<UIView>()}, ViewStyle::style6);
    Look::styleLabel({label}, LabelStyle::style10);
  }
}

void SettingsCell::touchesBegan(const os::ui::UITouchSet& touches, os::ui::UIEvent*) {
  handleTouch(touches);
}

void SettingsCell::touchesEnded(const os::ui::UITouchSet&, os::ui::UIEvent*) {
  restoreBackground();
}

void SettingsCell::touchesCancelled(const os::ui::UITouchSet&, os::ui::UIEvent*) {
  restoreBackground();
}

void SettingsCell::handleTouch(const os::ui::UITouchSet& touches) {
  if (!type || touches.empty()) return;
  const auto x = touches.front()->locationInView(sharedAs<UIView>()).x;
  // x is in the row's own coordinates, the width is the screen's. On a 375-point screen x = 280
  // leaves 95 and reacts, while x = 275 leaves exactly 100 and does not.
  if (!(os::ui::UIScreen::mainScreen()->bounds().width() - x < kActiveZone)) return;
  switch (*type) {
    case SettingsCellType::facebook:
      eventManager->logEvent("Tapped Facebook", os::Dictionary{});
      setBackgroundColor(darkGray());
      open(kSocialPageURL);
      break;
    case SettingsCellType::twitter:
      eventManager->logEvent("Tapped Twitter", os::Dictionary{});
      setBackgroundColor(darkGray());
      open(kSocialAccountURL);
      break;
    case SettingsCellType::appstore:
      // The field is public and may have been set to an empty function, and calling an empty
      // std::function throws.
      if (ratingAction) ratingAction();
      setBackgroundColor(darkGray());
      eventManager->logEvent("Tapped Rate", os::Dictionary{});
      break;
    case SettingsCellType::battery:
    case SettingsCellType::killApp:
      break;
  }
}

void SettingsCell::open(const char* link) {
  os::ui::UIApplication::sharedApplication()->openURL(link, os::Dictionary{});
}

void SettingsCell::restoreBackground() {
  // Only link rows are ever darkened by handleTouch, so the others have nothing to restore.
  if (!isLink(type)) return;
  std::weak_ptr<SettingsCell> weak = sharedAs<SettingsCell>();
  os::ui::UIView::animateWithDuration(kRestoreDuration, [weak] {
    if (auto self = weak.lock()) self->setBackgroundColor(tileGray());
  });
}

}  // namespace app
