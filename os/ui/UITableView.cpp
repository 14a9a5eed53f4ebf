/*
 * Builds table cells, stacks them as rows in a scroll view and turns touches and drags into
 * selections and swipe actions. reloadData() fills rows_ from the data source, and lookups, hit
 * tests, drawing and layout then read the positions stored there. Cells move between rows_ and
 * pool_, where dequeuing finds them again. A drag is classed once, at its start, as a scroll or a
 * swipe; an open swipe lives in swiped_, swipeConfig_ and swipeButtons_, which hideSwipeActions()
 * clears together.
 */
#include "os/ui/UITableView.h"

#include <algorithm>
#include <cmath>

#include "os/ui/UIGraphics.h"

namespace os::ui {

// ---- Cell ----------------------------------------------------------------

UITableViewCell::UITableViewCell(const CGRect& frame)
    : UIView(frame), content_(std::make_shared<UIView>()) {}

// The style is ignored. The 320 by 44 frame is only a starting size, since reloadData() sets the
// real one.
UITableViewCell::UITableViewCell(UITableViewCellStyle, std::optional<std::string> reuseIdentifier)
    : UITableViewCell(CGRect{0, 0, 320, 44}) {
  reuseIdentifier_ = std::move(reuseIdentifier);
}

// The content view is attached here, not in the constructor, because a shared pointer to the cell
// is needed first. Until one exists the view is returned detached, and a later call attaches it.
std::shared_ptr<UIView> UITableViewCell::contentView() {
  if (content_->superview().get() != this && sharedAs<UIView>()) {
    content_->setFrame(bounds());
    addSubview(content_);
  }
  return content_;
}

std::shared_ptr<UILabel> UITableViewCell::textLabel() {
  if (!textLabel_) {
    textLabel_ = std::make_shared<UILabel>();
    contentView()->addSubview(textLabel_);
  }
  return textLabel_;
}

// Only records the offset; the content moves when layoutSubviews() next runs.
void UITableViewCell::setSwipeOffset(CGFloat x) {
  swipeOffset_ = x;
  setNeedsLayout();
}

void UITableViewCell::layoutSubviews() {
  auto c = contentView();
  // The content slides while the cell stays put, which uncovers the buttons that openSwipe() put
  // behind it.
  c->setFrame(bounds().offsetBy(swipeOffset_, 0));
  if (textLabel_) textLabel_->setFrame(c->bounds().insetBy(15, 0));
}

void UITableViewCell::applyInterfaceAttributes(const os::Dictionary& a, InterfaceContext& ctx) {
  UIView::applyInterfaceAttributes(a, ctx);
  if (auto* v = attr(a, "reuseIdentifier")) setReuseIdentifier(v->asString());
  if (auto* v = attr(a, "selectionStyle"))
    setSelectionStyle(v->asString() == "none" ? UITableViewCellSelectionStyle::None
                                              : UITableViewCellSelectionStyle::Default);
}

// ---- Actions ----------------------------------------------------------------

std::shared_ptr<UIContextualAction> UIContextualAction::contextualActionWithStyle(
    UIContextualActionStyle style, std::optional<std::string> title, Handler handler) {
  auto a = std::make_shared<UIContextualAction>();
  a->style_ = style;
  a->title_ = std::move(title);
  a->handler_ = std::move(handler);
  return a;
}

// A colour set explicitly wins; otherwise destructive actions are red and the others grey.
UIColor UIContextualAction::backgroundColor() const {
  if (background_) return *background_;
  return style_ == UIContextualActionStyle::Destructive
             ? UIColor(1, 59 / 255.0, 48 / 255.0, 1)
             : UIColor(199 / 255.0, 199 / 255.0, 204 / 255.0, 1);
}

std::shared_ptr<UISwipeActionsConfiguration> UISwipeActionsConfiguration::configurationWithActions(
    std::vector<UIContextualActionPtr> actions) {
  auto c = std::make_shared<UISwipeActionsConfiguration>();
  c->actions_ = std::move(actions);
  return c;
}

// ---- Table ----------------------------------------------------------------

namespace {
// Shared by the button frames and the open distance, which must agree: two actions open a row by
// 148 points.
constexpr CGFloat kActionWidth = 74;
}

UITableView::UITableView(const CGRect& frame) : UIScrollView(frame) {
  setAlwaysBounceVertical(true);
  setBackgroundColor(UIColor::whiteColor());
}

// The old rows stay until the next layout pass, which reloads because loaded_ is false.
void UITableView::setDataSource(std::weak_ptr<UITableViewDataSource> ds) {
  dataSource_ = std::move(ds);
  loaded_ = false;
  setNeedsLayout();
}

void UITableView::setDelegate(std::weak_ptr<UITableViewDelegate> d) {
  tableDelegate_ = std::move(d);
  setNeedsLayout();
}

// The last registration for an id wins. The factory has to be erased here, and the nib in
// registerClass(), because dequeuing looks at nibs first and an older nib would hide a newer
// class.
void UITableView::registerNib(const UINibPtr& nib, const std::string& id) {
  nibs_[id] = nib;
  factories_.erase(id);
}

void UITableView::registerClass(std::function<UITableViewCellPtr()> factory,
                                const std::string& id) {
  factories_[id] = std::move(factory);
  nibs_.erase(id);
}

// Takes the cell pooled last, if there is one; only such reused cells get prepareForReuse().
// Otherwise it makes a cell from the nib, using the first cell among its objects, or from the
// factory.
UITableViewCellPtr UITableView::dequeueReusableCellWithIdentifier(const std::string& id) {
  auto& pool = pool_[id];
  if (!pool.empty()) {
    auto cell = pool.back();
    pool.pop_back();
    cell->prepareForReuse();
    return cell;
  }
  UITableViewCellPtr cell;
  if (auto it = nibs_.find(id); it != nibs_.end()) {
    auto objects = it->second->instantiateWithOwner(nullptr);
    for (auto& o : objects)
      if ((cell = std::dynamic_pointer_cast<UITableViewCell>(o))) break;
    if (!cell) uiFatal("interface file \"" + it->second->name() + "\" has no table view cell");
  } else if (auto f = factories_.find(id); f != factories_.end()) {
    cell = f->second();
  } else {
    return nullptr;
  }
  // Overrides an identifier set in the interface file, so that reloadData() pools the cell under
  // the id it is asked for.
  cell->setReuseIdentifier(id);
  return cell;
}

UITableViewCellPtr UITableView::dequeueReusableCellWithIdentifier(const std::string& id,
                                                                  const NSIndexPath&) {
  auto cell = dequeueReusableCellWithIdentifier(id);
  if (!cell)
    uiFatal("unable to dequeue a cell with identifier " + id +
            " - register a nib or a class for it");
  return cell;
}

void UITableView::reloadData() {
  // Must run while rows_ still holds the old rows, since it looks up the swiped cell there to
  // reset its offset.
  hideSwipeActions();
  // Every current cell goes back to the pool.
  for (auto& section : rows_)
    for (auto& r : section) {
      r.cell->removeFromSuperview();
      // Pooling happens before the data source is asked, so this load can reuse these cells. A
      // cell without an identifier is dropped.
      if (r.cell->reuseIdentifier()) pool_[*r.cell->reuseIdentifier()].push_back(r.cell);
    }
  rows_.clear();
  // Set before the callbacks, so a layout pass during the load does not start another one. It also
  // stays set without a data source, so layout does not retry each time.
  loaded_ = true;
  auto ds = dataSource_.lock();
  auto self = sharedAs<UITableView>();
  if (!ds || !self) {
    setContentSize({bounds().width(), 0});
    return;
  }
  auto del = tableDelegate_.lock();
  CGFloat y = 0, w = bounds().width();
  long sections = ds->numberOfSectionsInTableView(self);
  for (long s = 0; s < sections; s++) {
    // The section joins rows_ only when complete, so lookups made from the data source or delegate
    // callbacks do not find its rows yet.
    std::vector<Row> section;
    long n = ds->numberOfRowsInSection(self, s);
    for (long r = 0; r < n; r++) {
      NSIndexPath ip{s, r};
      auto cell = ds->cellForRowAt(self, ip);
      if (!cell) uiFatal("the table's data source returned no cell for a row");
      CGFloat h = rowHeight_;
      if (del)
        if (auto dh = del->heightForRowAt(self, ip)) h = *dh;
      cell->setFrame({0, y, w, h});
      cell->setSwipeOffset(0);
      addSubview(cell);
      if (del) del->willDisplay(self, cell, ip);
      section.push_back({cell, y, h});
      // Rows stack without gaps: heights 44 and 60 give y 0 and 44 and a content height of 104.
      y += h;
    }
    rows_.push_back(std::move(section));
  }
  setContentSize({w, y});
  // Drops a selection whose row is gone, such as row 5 after a reload that left two rows.
  if (selected_ && !rowAt(*selected_)) selected_.reset();
}

void UITableView::layoutSubviews() {
  UIScrollView::layoutSubviews();
  if (!loaded_) reloadData();
  CGFloat w = bounds().width();
  for (auto& section : rows_)
    for (auto& r : section) {
      CGRect f = r.cell->frame();
      // A new width only stretches the cells; y and height keep their values from the last load.
      if (f.width() != w) r.cell->setFrame({0, r.y, w, r.height});
    }
  setContentSize({w, contentSize().height});
}

long UITableView::numberOfRowsInSection(long section) const {
  if (section < 0 || section >= long(rows_.size())) return 0;
  return long(rows_[section].size());
}

// The bounds check that the other lookups rely on. The pointer goes into rows_, so do not keep it
// across reloadData().
UITableView::Row* UITableView::rowAt(const NSIndexPath& ip) {
  if (ip.section < 0 || ip.section >= long(rows_.size())) return nullptr;
  auto& s = rows_[ip.section];
  if (ip.row < 0 || ip.row >= long(s.size())) return nullptr;
  return &s[ip.row];
}

const UITableView::Row* UITableView::rowAt(const NSIndexPath& ip) const {
  return const_cast<UITableView*>(this)->rowAt(ip);
}

UITableViewCellPtr UITableView::cellForRowAtIndexPath(const NSIndexPath& ip) const {
  auto* r = rowAt(ip);
  if (!r) return nullptr;
  CGRect visible = bounds();
  // Touching an edge does not count as visible: a row from 0 to 44 is out once the bounds start at
  // 44.
  if (r->y + r->height <= visible.minY() || r->y >= visible.maxY()) return nullptr;
  return r->cell;
}

std::vector<UITableViewCellPtr> UITableView::visibleCells() const {
  std::vector<UITableViewCellPtr> out;
  for (long s = 0; s < long(rows_.size()); s++)
    for (long r = 0; r < long(rows_[s].size()); r++)
      if (auto c = cellForRowAtIndexPath({s, r})) out.push_back(c);
  return out;
}

std::optional<NSIndexPath> UITableView::indexPathForCell(const UITableViewCellPtr& cell) const {
  for (long s = 0; s < long(rows_.size()); s++)
    for (long r = 0; r < long(rows_[s].size()); r++)
      if (rows_[s][r].cell == cell) return NSIndexPath{s, r};
  return std::nullopt;
}

std::optional<NSIndexPath> UITableView::indexPathForRowAtPoint(CGPoint p) const {
  for (long s = 0; s < long(rows_.size()); s++)
    for (long r = 0; r < long(rows_[s].size()); r++) {
      auto& row = rows_[s][r];
      // The lower edge belongs to the next row, so with 44-point rows y = 44 is row 1. The x
      // position plays no part.
      if (p.y >= row.y && p.y < row.y + row.height) return NSIndexPath{s, r};
    }
  return std::nullopt;
}

CGRect UITableView::rectForRowAtIndexPath(const NSIndexPath& ip) const {
  auto* r = rowAt(ip);
  return r ? CGRect{0, r->y, bounds().width(), r->height} : CGRect{};
}

// Clears the old cell before marking the new one, so selecting the same row again leaves it
// selected. An empty path just deselects. Delegate and listeners are not told; userSelectRow()
// does that.
void UITableView::selectRowAtIndexPath(std::optional<NSIndexPath> ip, bool) {
  if (selected_)
    if (auto* r = rowAt(*selected_)) r->cell->setSelected(false);
  selected_ = ip;
  if (ip)
    if (auto* r = rowAt(*ip)) r->cell->setSelected(true);
}

void UITableView::deselectRowAtIndexPath(const NSIndexPath& ip, bool) {
  if (auto* r = rowAt(ip)) r->cell->setSelected(false);
  if (selected_ == ip) selected_.reset();
}

void UITableView::userSelectRow(const NSIndexPath& ip) {
  if (!rowAt(ip)) return;
  selectRowAtIndexPath(ip, false);
  auto self = sharedAs<UITableView>();
  if (auto d = tableDelegate_.lock()) d->didSelectRowAt(self, ip);
  // Iterates over a copy, so a listener may add or remove listeners while it runs. One removed
  // during the round is still called this time.
  auto ls = listeners_;
  for (auto& [id, fn] : ls) fn(ip);
}

uint64_t UITableView::addSelectionListener(std::function<void(const NSIndexPath&)> fn) {
  // Ids rise from 1, so the map calls listeners in the order they were added.
  uint64_t id = nextListener_++;
  listeners_[id] = std::move(fn);
  return id;
}

void UITableView::removeSelectionListener(uint64_t id) {
  listeners_.erase(id);
}

// ---- Touches ----------------------------------------------------------------

void UITableView::touchesBegan(const UITouchSet& touches, UIEvent*) {
  touchedRow_.reset();
  swallowTouch_ = false;
  if (touches.empty()) return;
  if (swiped_) {
    // A touch elsewhere only closes the open row.
    hideSwipeActions();
    swallowTouch_ = true;
    return;
  }
  // Remembered so that touchesEnded() selects only when the finger lifts over the row where it
  // went down.
  touchedRow_ = indexPathForRowAtPoint(touches.front()->locationInView(sharedAs<UIView>()));
}

void UITableView::touchesEnded(const UITouchSet& touches, UIEvent*) {
  if (swallowTouch_ || !touchedRow_ || !allowsSelection_) return;
  auto ip = indexPathForRowAtPoint(touches.front()->locationInView(sharedAs<UIView>()));
  // touchedRow_ is known to be set here, so equality also proves that ip holds a value.
  if (ip == touchedRow_) userSelectRow(*ip);
  touchedRow_.reset();
}

void UITableView::touchesCancelled(const UITouchSet&, UIEvent*) {
  touchedRow_.reset();
}

// ---- Swipe actions ----------------------------------------------------------------

void UITableView::handlePan(UIPanGestureRecognizer& pan) {
  // The mode is chosen when the drag begins and kept until it ends. Only a drag more horizontal
  // than vertical can swipe: (10, 4) qualifies, (5, 5) scrolls.
  auto state = pan.state();
  auto self = sharedAs<UITableView>();
  if (state == UIGestureRecognizerState::Began) {
    CGPoint t = pan.translationInView(nullptr);
    panMode_ = PanMode::Scroll;
    if (std::fabs(t.x) > std::fabs(t.y)) {
      // Subtracting the translation gives the point where the drag started, so the row is the one
      // first touched.
      CGPoint start = convertPointFromView(pan.locationInView(nullptr) - t, nullptr);
      auto ip = indexPathForRowAtPoint(start);
      auto del = tableDelegate_.lock();
      bool leading = t.x > 0;
      if (swiped_ && ip == swiped_) {
        panMode_ = PanMode::Swipe;
        // A drag on the open row continues from its offset: at -148, moving 50 to the right gives
        // -98.
        swipeStartOffset_ = rowAt(*swiped_)->cell->swipeOffset();
      } else if (ip && del) {
        // Closes any other open row. It also clears swipeConfig_, so the new configuration must be
        // stored after this call and before openSwipe(), which reads it.
        hideSwipeActions();
        auto config = leading ? del->leadingSwipeActionsConfigurationForRowAt(self, *ip)
                              : del->trailingSwipeActionsConfigurationForRowAt(self, *ip);
        if (config && !config->actions().empty()) {
          swipeConfig_ = config;
          openSwipe(*ip, leading);
          panMode_ = PanMode::Swipe;
          swipeStartOffset_ = 0;
        }
      }
    }
  }
  if (panMode_ == PanMode::Scroll) {
    UIScrollView::handlePan(pan);
    if (state == UIGestureRecognizerState::Ended || state == UIGestureRecognizerState::Cancelled)
      panMode_ = PanMode::None;
    return;
  }
  // The row can be closed in mid-drag, for example by reloadData(); the rest of the drag then does
  // nothing.
  if (panMode_ != PanMode::Swipe || !swiped_) return;
  auto* row = rowAt(*swiped_);
  if (!row) return;
  CGFloat w = bounds().width();
  CGFloat dx = swipeStartOffset_ + pan.translationInView(nullptr).x;
  // The clamp keeps the content from crossing to the side that has no buttons.
  CGFloat offset = swipeLeading_ ? std::clamp<CGFloat>(dx, 0, w) : std::clamp<CGFloat>(dx, -w, 0);
  if (state == UIGestureRecognizerState::Began || state == UIGestureRecognizerState::Changed) {
    row->cell->setSwipeOffset(offset);
    return;
  }
  panMode_ = PanMode::None;
  CGFloat open = kActionWidth * swipeButtons_.size();
  CGFloat dist = std::fabs(offset);
  // With a 320-point row and two actions, letting go at 200 passes the 192 limit and runs the
  // first action, 80 stays open at 148, and 74 closes. A cancelled drag closes too.
  if (state == UIGestureRecognizerState::Ended &&
      swipeConfig_->performsFirstActionWithFullSwipe() && dist > 0.6 * w) {
    // Set before the action runs, because its handler may call completion at once and close the
    // row.
    row->cell->setSwipeOffset(swipeLeading_ ? open : -open);
    runSwipeAction(0);
  } else if (state == UIGestureRecognizerState::Ended && dist > open / 2) {
    row->cell->setSwipeOffset(swipeLeading_ ? open : -open);
  } else {
    hideSwipeActions();
  }
}

void UITableView::openSwipe(const NSIndexPath& ip, bool leading) {
  auto* row = rowAt(ip);
  if (!row) return;
  swiped_ = ip;
  swipeLeading_ = leading;
  swipeButtons_.clear();
  auto& actions = swipeConfig_->actions();
  CGFloat h = row->height, w = bounds().width();
  for (size_t i = 0; i < actions.size(); i++) {
    auto& a = actions[i];
    auto b = std::make_shared<UIButton>();
    b->setBackgroundColor(a->backgroundColor());
    if (a->image()) b->setImage(a->image(), UIControlStateNormal);
    if (a->title()) b->setTitle(a->title(), UIControlStateNormal);
    b->setAccessibilityLabel(a->title() ? *a->title() : "swipe action " + std::to_string(i));
    // The first action sits at the outer edge: x is 0, 74 for leading and 246, 172 for trailing in
    // a 320-point row.
    CGFloat x = leading ? kActionWidth * i : w - kActionWidth * (i + 1);
    b->setFrame({x, 0, kActionWidth, h});
    // The table owns the button and the button owns this closure, so a strong pointer would form a
    // cycle.
    std::weak_ptr<UITableView> weak = sharedAs<UITableView>();
    b->addAction(
        [weak, i](const std::shared_ptr<UIControl>&) {
          if (auto t = weak.lock()) t->runSwipeAction(i);
        },
        UIControlEventTouchUpInside);
    row->cell->insertSubview(b, 0);
    swipeButtons_.push_back(b);
  }
}

void UITableView::runSwipeAction(size_t index) {
  if (!swipeConfig_ || index >= swipeConfig_->actions().size() || index >= swipeButtons_.size())
    return;
  // Copies keep the action and button alive if the handler closes the row or reloads the table.
  auto action = swipeConfig_->actions()[index];
  auto source = swipeButtons_[index];
  std::weak_ptr<UITableView> weak = sharedAs<UITableView>();
  auto ip = swiped_;
  auto completion = [weak, ip](bool) {
    auto t = weak.lock();
    // A late completion leaves the table alone if a different row has been opened since. Its bool
    // argument is ignored.
    if (t && t->swiped_ == ip) t->hideSwipeActions();
  };
  if (action->handler()) action->handler()(action, source, completion);
}

// Does no harm when nothing is open. The offset is reset first because that needs swiped_.
void UITableView::hideSwipeActions() {
  if (swiped_)
    if (auto* row = rowAt(*swiped_)) row->cell->setSwipeOffset(0);
  for (auto& b : swipeButtons_) b->removeFromSuperview();
  swipeButtons_.clear();
  swiped_.reset();
  swipeConfig_.reset();
}

void UITableView::drawRect(CGContext& ctx, const CGRect&) {
  if (separatorStyle_ == UITableViewCellSeparatorStyle::None) return;
  ctx.setFillColor(separatorColor_ ? *separatorColor_ : UIColor(0.78, 0.78, 0.8, 1));
  // Each line fills the last half point of its row, 43.5 to 44 for a first row of 44, and starts
  // 15 points in, like the text label.
  for (auto& section : rows_)
    for (auto& r : section) ctx.fillRect({15, r.y + r.height - 0.5, bounds().width() - 15, 0.5});
}

void UITableView::applyInterfaceAttributes(const os::Dictionary& a, InterfaceContext& ctx) {
  UIScrollView::applyInterfaceAttributes(a, ctx);
  if (auto* v = attr(a, "rowHeight")) setRowHeight(ctx.number(*v, "rowHeight"));
  // Only "none" turns the lines off; any other value means single lines.
  if (auto* v = attr(a, "separatorStyle"))
    setSeparatorStyle(v->asString() == "none" ? UITableViewCellSeparatorStyle::None
                                              : UITableViewCellSeparatorStyle::SingleLine);
  if (auto* v = attr(a, "separatorColor")) setSeparatorColor(ctx.color(*v));
  if (auto* v = attr(a, "allowsSelection")) setAllowsSelection(v->asBool(true));
}

}  // namespace os::ui
