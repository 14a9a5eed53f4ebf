/*
 * Passes touches along the responder chain, keeps track of the one responder that has focus, and
 * stores outlets and actions by name. Focus lives in a single process-wide weak slot, changed only
 * by becomeFirstResponder() and resignFirstResponder(). The connection tables are allocated at the
 * first registration, so a responder without any carries just a null pointer.
 */
#include "os/ui/UIResponder.h"

namespace os::ui {

namespace {
// The slot is allocated once and never freed, so it stays usable while static objects are
// destroyed. Being weak, it doesn't keep the focused object alive.
std::weak_ptr<UIResponder>& firstResponder() {
  static std::weak_ptr<UIResponder>& r = *new std::weak_ptr<UIResponder>();
  return r;
}
}  // namespace

void outletFault(const char* name) {
  uiFatal(std::string("outlet '") + name + "' is used but not connected");
}

void outletTypeFault(const std::string& name, const std::string& expected, const std::string& got) {
  uiFatal("outlet '" + name + "' expects a " + expected + " but is connected to a " + got);
}

// The integer is never read; only the token's lifetime matters, as weak copies expire with the
// responder.
UIResponder::UIResponder() : token_(std::make_shared<int>(0)) {}
UIResponder::~UIResponder() = default;

void UIResponder::touchesBegan(const UITouchSet& t, UIEvent* e) {
  if (auto n = nextResponder()) n->touchesBegan(t, e);
}
void UIResponder::touchesMoved(const UITouchSet& t, UIEvent* e) {
  if (auto n = nextResponder()) n->touchesMoved(t, e);
}
void UIResponder::touchesEnded(const UITouchSet& t, UIEvent* e) {
  if (auto n = nextResponder()) n->touchesEnded(t, e);
}
void UIResponder::touchesCancelled(const UITouchSet& t, UIEvent* e) {
  if (auto n = nextResponder()) n->touchesCancelled(t, e);
}

bool UIResponder::becomeFirstResponder() {
  if (!canBecomeFirstResponder()) return false;
  // The slot needs a shared owner to refer to. Without one, focus is refused before the current
  // holder is asked to give it up.
  auto self = sharedAs<UIResponder>();
  if (!self) return false;
  auto cur = firstResponder().lock();
  if (cur == self) return true;
  // A holder that answers false keeps its focus, and this call fails.
  if (cur && !cur->resignFirstResponder()) return false;
  firstResponder() = self;
  return true;
}

bool UIResponder::resignFirstResponder() {
  if (firstResponder().lock().get() == this) firstResponder().reset();
  return true;
}

bool UIResponder::isFirstResponder() const {
  return firstResponder().lock().get() == this;
}

std::shared_ptr<UIResponder> UIResponder::currentFirstResponder() {
  return firstResponder().lock();
}

void UIResponder::registerOutlet(const std::string& name, OutletSetter setter, bool required) {
  if (!connections_) connections_ = std::make_unique<Connections>();
  // Registering a name again replaces the whole slot, so its connected flag starts at false again.
  connections_->outlets[name] = {std::move(setter), required, false};
}

void UIResponder::registerOutletCollection(const std::string& name, OutletSetter append,
                                           bool required) {
  if (!connections_) connections_ = std::make_unique<Connections>();
  connections_->outlets[name] = {std::move(append), required, true};
}

void UIResponder::registerAction(const std::string& name, ActionHandler handler) {
  if (!connections_) connections_ = std::make_unique<Connections>();
  connections_->actions[name] = std::move(handler);
}

const std::map<std::string, UIResponder::OutletSlot>* UIResponder::outletSlots() const {
  return connections_ ? &connections_->outlets : nullptr;
}

bool UIResponder::hasAction(const std::string& name) const {
  return connections_ && connections_->actions.count(name);
}

UIResponder::ActionHandler UIResponder::actionNamed(const std::string& name) const {
  // An unknown name gives an empty function, which callers must test before calling.
  if (!hasAction(name)) return nullptr;
  std::weak_ptr<void> token = token_;
  ActionHandler h = connections_->actions.at(name);
  return [token, h](const std::shared_ptr<NSObject>& sender) {
    if (token.expired()) return;
    h(sender);
  };
}

}  // namespace os::ui
