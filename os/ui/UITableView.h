// UITableView, UITableViewCell and leading/trailing swipe actions.
//
// Rows: reloadData() (also run on the first layout) asks the data source for
// every row of every section, dequeuing cells by reuse identifier (a cell
// registered with a nib is made from that interface file, its outlets
// connected to the cell), and stacks them top to bottom with the delegate's
// height (else rowHeight, 44). Cells of the previous load go back to the
// reuse pool (prepareForReuse()). The table is small-data: all rows exist;
// cellForRowAtIndexPath() answers the cell of a row that is at least partly
// inside the visible bounds.
//
// Selection: a tap on a row (a touch that ends without the table scrolling
// and that no control inside the row took) selects it and tells the delegate
// (didSelectRowAt) and the selection listeners (the Rx item-selected stream).
//
// Swipe actions: a horizontal drag on a row asks the delegate for the
// leading (drag to the right) or trailing (to the left) configuration; the
// row's content slides to reveal one button per action (74 points wide,
// accessibility label: the action's title, else "swipe action <n>"). A drag
// past the buttons' half width leaves them open; with
// performsFirstActionWithFullSwipe a drag past 60% of the row runs the first
// action. A tap on a button runs its handler with the button as source view;
// completion(true/false) closes the row. Any other touch on the table closes
// an open row and does nothing else.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/ui/UIButton.h"
#include "os/ui/UILabel.h"
#include "os/ui/UINib.h"
#include "os/ui/UIScrollView.h"

namespace os::ui {

class UITableView;

struct NSIndexPath {
  long section = 0;
  long row = 0;
  static NSIndexPath indexPathForRow(long row, long section) { return {section, row}; }
  bool operator==(const NSIndexPath&) const = default;
  auto operator<=>(const NSIndexPath&) const = default;
};

enum class UITableViewCellSelectionStyle { None = 0, Blue = 1, Gray = 2, Default = 3 };
enum class UITableViewCellEditingStyle { None = 0, Delete = 1, Insert = 2 };
enum class UITableViewCellSeparatorStyle { None = 0, SingleLine = 1 };
enum class UITableViewCellStyle { Default = 0 };

class UITableViewCell : public UIView {
 public:
  explicit UITableViewCell(const CGRect& frame = {});
  UITableViewCell(UITableViewCellStyle style, std::optional<std::string> reuseIdentifier);

  std::shared_ptr<UIView> contentView();
  std::shared_ptr<UILabel> textLabel();
  const std::optional<std::string>& reuseIdentifier() const { return reuseIdentifier_; }
  void setReuseIdentifier(std::optional<std::string> r) { reuseIdentifier_ = std::move(r); }
  UITableViewCellSelectionStyle selectionStyle() const { return selectionStyle_; }
  void setSelectionStyle(UITableViewCellSelectionStyle s) { selectionStyle_ = s; }
  bool isSelected() const { return selected_; }
  virtual void setSelected(bool selected, bool animated = false) { selected_ = selected; }
  virtual void prepareForReuse() {}

  // Horizontal offset of the content while swipe actions show.
  CGFloat swipeOffset() const { return swipeOffset_; }
  void setSwipeOffset(CGFloat x);

  std::shared_ptr<UIView> interfaceContainer() override { return contentView(); }
  void layoutSubviews() override;
  void applyInterfaceAttributes(const os::Dictionary& attrs, InterfaceContext& ctx) override;

 private:
  std::shared_ptr<UIView> content_;
  std::shared_ptr<UILabel> textLabel_;
  std::optional<std::string> reuseIdentifier_;
  UITableViewCellSelectionStyle selectionStyle_ = UITableViewCellSelectionStyle::Default;
  bool selected_ = false;
  CGFloat swipeOffset_ = 0;
};
using UITableViewCellPtr = std::shared_ptr<UITableViewCell>;

enum class UIContextualActionStyle { Normal = 0, Destructive = 1 };

class UIContextualAction : public NSObject {
 public:
  using Handler = std::function<void(const std::shared_ptr<UIContextualAction>& action,
                                     const std::shared_ptr<UIView>& sourceView,
                                     std::function<void(bool)> completion)>;
  static std::shared_ptr<UIContextualAction> contextualActionWithStyle(
      UIContextualActionStyle style, std::optional<std::string> title, Handler handler);
  UIContextualActionStyle style() const { return style_; }
  const std::optional<std::string>& title() const { return title_; }
  void setTitle(std::optional<std::string> t) { title_ = std::move(t); }
  const UIImagePtr& image() const { return image_; }
  void setImage(UIImagePtr i) { image_ = std::move(i); }
  UIColor backgroundColor() const;
  void setBackgroundColor(std::optional<UIColor> c) { background_ = std::move(c); }
  const Handler& handler() const { return handler_; }

 private:
  UIContextualActionStyle style_ = UIContextualActionStyle::Normal;
  std::optional<std::string> title_;
  UIImagePtr image_;
  std::optional<UIColor> background_;
  Handler handler_;
};
using UIContextualActionPtr = std::shared_ptr<UIContextualAction>;

class UISwipeActionsConfiguration : public NSObject {
 public:
  static std::shared_ptr<UISwipeActionsConfiguration> configurationWithActions(
      std::vector<UIContextualActionPtr> actions);
  const std::vector<UIContextualActionPtr>& actions() const { return actions_; }
  bool performsFirstActionWithFullSwipe() const { return fullSwipe_; }
  void setPerformsFirstActionWithFullSwipe(bool p) { fullSwipe_ = p; }

 private:
  std::vector<UIContextualActionPtr> actions_;
  bool fullSwipe_ = true;
};
using UISwipeActionsConfigurationPtr = std::shared_ptr<UISwipeActionsConfiguration>;

class UITableViewDataSource {
 public:
  virtual ~UITableViewDataSource() = default;
  virtual long numberOfSectionsInTableView(const std::shared_ptr<UITableView>& tv) { return 1; }
  virtual long numberOfRowsInSection(const std::shared_ptr<UITableView>& tv, long section) = 0;
  virtual UITableViewCellPtr cellForRowAt(const std::shared_ptr<UITableView>& tv,
                                          const NSIndexPath& ip) = 0;
};

class UITableViewDelegate : public UIScrollViewDelegate {
 public:
  virtual std::optional<CGFloat> heightForRowAt(const std::shared_ptr<UITableView>& tv,
                                                const NSIndexPath& ip) {
    return std::nullopt;
  }
  virtual void didSelectRowAt(const std::shared_ptr<UITableView>& tv, const NSIndexPath& ip) {}
  virtual void willDisplay(const std::shared_ptr<UITableView>& tv, const UITableViewCellPtr& cell,
                           const NSIndexPath& ip) {}
  virtual UITableViewCellEditingStyle editingStyleForRowAt(const std::shared_ptr<UITableView>& tv,
                                                           const NSIndexPath& ip) {
    return UITableViewCellEditingStyle::Delete;
  }
  virtual UISwipeActionsConfigurationPtr leadingSwipeActionsConfigurationForRowAt(
      const std::shared_ptr<UITableView>& tv, const NSIndexPath& ip) {
    return nullptr;
  }
  virtual UISwipeActionsConfigurationPtr trailingSwipeActionsConfigurationForRowAt(
      const std::shared_ptr<UITableView>& tv, const NSIndexPath& ip) {
    return nullptr;
  }
};

class UITableView : public UIScrollView {
 public:
  explicit UITableView(const CGRect& frame = {});

  std::weak_ptr<UITableViewDataSource> dataSource() const { return dataSource_; }
  void setDataSource(std::weak_ptr<UITableViewDataSource> ds);
  std::weak_ptr<UITableViewDelegate> delegate() const { return tableDelegate_; }
  void setDelegate(std::weak_ptr<UITableViewDelegate> d);

  CGFloat rowHeight() const { return rowHeight_; }
  void setRowHeight(CGFloat h) { rowHeight_ = h, setNeedsLayout(); }
  UITableViewCellSeparatorStyle separatorStyle() const { return separatorStyle_; }
  void setSeparatorStyle(UITableViewCellSeparatorStyle s) { separatorStyle_ = s; }
  std::optional<UIColor> separatorColor() const { return separatorColor_; }
  void setSeparatorColor(std::optional<UIColor> c) { separatorColor_ = std::move(c); }
  bool allowsSelection() const { return allowsSelection_; }
  void setAllowsSelection(bool a) { allowsSelection_ = a; }

  void registerNib(const UINibPtr& nib, const std::string& reuseIdentifier);
  void registerClass(std::function<UITableViewCellPtr()> factory,
                     const std::string& reuseIdentifier);
  // A cell from the pool or a new one; a fatal error for an unregistered id.
  UITableViewCellPtr dequeueReusableCellWithIdentifier(const std::string& id,
                                                       const NSIndexPath& ip);
  // nullptr when the pool is empty and nothing is registered.
  UITableViewCellPtr dequeueReusableCellWithIdentifier(const std::string& id);

  void reloadData();
  long numberOfSections() const { return long(rows_.size()); }
  long numberOfRowsInSection(long section) const;
  UITableViewCellPtr cellForRowAtIndexPath(const NSIndexPath& ip) const;
  std::vector<UITableViewCellPtr> visibleCells() const;
  std::optional<NSIndexPath> indexPathForCell(const UITableViewCellPtr& cell) const;
  std::optional<NSIndexPath> indexPathForRowAtPoint(CGPoint p) const;
  CGRect rectForRowAtIndexPath(const NSIndexPath& ip) const;

  std::optional<NSIndexPath> indexPathForSelectedRow() const { return selected_; }
  void selectRowAtIndexPath(std::optional<NSIndexPath> ip, bool animated);
  void deselectRowAtIndexPath(const NSIndexPath& ip, bool animated);
  // Selects as a user tap does (delegate and listeners are told).
  void userSelectRow(const NSIndexPath& ip);

  // Listeners of user selections (the item-selected stream).
  uint64_t addSelectionListener(std::function<void(const NSIndexPath&)> fn);
  void removeSelectionListener(uint64_t id);

  // Swipe actions.
  std::optional<NSIndexPath> swipedIndexPath() const { return swiped_; }
  const std::vector<std::shared_ptr<UIButton>>& swipeActionButtons() const { return swipeButtons_; }
  void hideSwipeActions();

  void layoutSubviews() override;
  void touchesBegan(const UITouchSet& touches, UIEvent* event) override;
  void touchesEnded(const UITouchSet& touches, UIEvent* event) override;
  void touchesCancelled(const UITouchSet& touches, UIEvent* event) override;
  void drawRect(CGContext& ctx, const CGRect& rect) override;
  void applyInterfaceAttributes(const os::Dictionary& attrs, InterfaceContext& ctx) override;

 protected:
  void handlePan(UIPanGestureRecognizer& pan) override;
  std::shared_ptr<UIScrollViewDelegate> scrollDelegate() const override {
    return tableDelegate_.lock();
  }

 private:
  struct Row {
    UITableViewCellPtr cell;
    CGFloat y = 0, height = 0;
  };
  void openSwipe(const NSIndexPath& ip, bool leading);
  void runSwipeAction(size_t index);
  Row* rowAt(const NSIndexPath& ip);
  const Row* rowAt(const NSIndexPath& ip) const;

  std::weak_ptr<UITableViewDataSource> dataSource_;
  std::weak_ptr<UITableViewDelegate> tableDelegate_;
  CGFloat rowHeight_ = 44;
  UITableViewCellSeparatorStyle separatorStyle_ = UITableViewCellSeparatorStyle::SingleLine;
  std::optional<UIColor> separatorColor_;
  bool allowsSelection_ = true;
  bool loaded_ = false;
  std::map<std::string, UINibPtr> nibs_;
  std::map<std::string, std::function<UITableViewCellPtr()>> factories_;
  std::map<std::string, std::vector<UITableViewCellPtr>> pool_;
  std::vector<std::vector<Row>> rows_;
  std::optional<NSIndexPath> selected_;
  std::map<uint64_t, std::function<void(const NSIndexPath&)>> listeners_;
  uint64_t nextListener_ = 1;
  std::optional<NSIndexPath> touchedRow_;
  bool swallowTouch_ = false;

  // Swipe state.
  enum class PanMode { None, Scroll, Swipe };
  PanMode panMode_ = PanMode::None;
  std::optional<NSIndexPath> swiped_;
  bool swipeLeading_ = true;
  UISwipeActionsConfigurationPtr swipeConfig_;
  std::vector<std::shared_ptr<UIButton>> swipeButtons_;
  CGFloat swipeStartOffset_ = 0;
};
using UITableViewPtr = std::shared_ptr<UITableView>;

}  // namespace os::ui
