/*
 * Wraps controls, recognizers and views in os/rx types. Subscribing to a stream locks its weak
 * reference, registers a callback and returns a disposable that removes or silences it. The text
 * and value streams also send the current value first and are paired with an observer that writes
 * back to the control. Because the captured references are weak, neither a stream nor its
 * disposable keeps the control alive.
 */
#include "os/ui/RxControls.h"

#include <algorithm>
#include <vector>

namespace os::ui {

using os::rx::ControlEvent;
using os::rx::ControlProperty;
using os::rx::Disposable;
using os::rx::Observable;
using os::rx::Observer;
using os::rx::Unit;

ControlEvent<Unit> rxControlEvent(const std::shared_ptr<UIControl>& control, unsigned events) {
  std::weak_ptr<UIControl> weak = control;
  return ControlEvent<Unit>(Observable<Unit>::create([weak, events](const Observer<Unit>& o) {
    auto c = weak.lock();
    // Subscribing after the control has gone registers nothing and sends nothing, so the
    // disposable is empty.
    if (!c) return Disposable();
    // The id ties the disposable to this one registration, so two subscriptions to the same
    // control can end independently.
    uint64_t id =
        c->addAction([o](const std::shared_ptr<UIControl>&) { o.onNext(Unit{}); }, events);
    return Disposable::create([weak, id] {
      if (auto c = weak.lock()) c->removeTarget(id);
    });
  }));
}

ControlEvent<Unit> rxTap(const std::shared_ptr<UIButton>& button) {
  return rxControlEvent(button, UIControlEventTouchUpInside);
}

ControlProperty<std::optional<std::string>> rxText(const std::shared_ptr<UITextField>& field) {
  std::weak_ptr<UITextField> weak = field;
  using Text = std::optional<std::string>;
  auto values = Observable<Text>::create([weak](const Observer<Text>& o) {
    auto f = weak.lock();
    if (!f) return Disposable();
    // Sent before the action is registered, so a new subscriber starts from the current text
    // without waiting for an edit.
    o.onNext(Text(f->text()));
    uint64_t id = f->addAction(
        [o](const std::shared_ptr<UIControl>& c) {
          // The sender is the field the action was added to, so the cast to UITextField holds.
          o.onNext(Text(static_cast<UITextField&>(*c).text()));
        },
        UIControlEventAllEditingEvents | UIControlEventValueChanged);
    return Disposable::create([weak, id] {
      if (auto f = weak.lock()) f->removeTarget(id);
    });
  });
  // The write side of the property: text arriving after the field has gone is dropped.
  Observer<Text> setter([weak](const Text& t) {
    if (auto f = weak.lock()) f->setText(t);
  });
  return ControlProperty<Text>(values, setter);
}

ControlProperty<float> rxValue(const std::shared_ptr<UISlider>& slider) {
  std::weak_ptr<UISlider> weak = slider;
  auto values = Observable<float>::create([weak](const Observer<float>& o) {
    auto s = weak.lock();
    if (!s) return Disposable();
    o.onNext(s->value());
    uint64_t id = s->addAction(
        [o](const std::shared_ptr<UIControl>& c) { o.onNext(static_cast<UISlider&>(*c).value()); },
        UIControlEventValueChanged);
    return Disposable::create([weak, id] {
      if (auto s = weak.lock()) s->removeTarget(id);
    });
  });
  Observer<float> setter([weak](const float& v) {
    if (auto s = weak.lock()) s->setValue(v);
  });
  return ControlProperty<float>(values, setter);
}

ControlEvent<std::shared_ptr<UIGestureRecognizer>> rxEvent(
    const std::shared_ptr<UIGestureRecognizer>& g) {
  using G = std::shared_ptr<UIGestureRecognizer>;
  std::weak_ptr<UIGestureRecognizer> weak = g;
  return ControlEvent<G>(Observable<G>::create([weak](const Observer<G>& o) {
    auto r = weak.lock();
    if (!r) return Disposable();
    // The recognizer keeps its targets until it goes; a flag silences a
    // disposed subscription's target.
    auto alive = std::make_shared<bool>(true);
    // The target captures the observer and the flag but not the recognizer that stores it, which
    // would be a reference cycle.
    r->addTarget([o, alive](const G& sender) {
      if (*alive) o.onNext(sender);
    });
    return Disposable::create([alive] { *alive = false; });
  }));
}

// A receiver without a subscription of its own; values sent after the view has gone are ignored.
Observer<bool> rxIsHidden(const std::shared_ptr<UIView>& view) {
  std::weak_ptr<UIView> weak = view;
  return Observer<bool>([weak](const bool& h) {
    if (auto v = weak.lock()) v->setHidden(h);
  });
}

Observer<std::optional<std::string>> rxLabelText(const std::shared_ptr<UILabel>& label) {
  std::weak_ptr<UILabel> weak = label;
  return Observer<std::optional<std::string>>([weak](const std::optional<std::string>& t) {
    if (auto l = weak.lock()) l->setText(t);
  });
}

}  // namespace os::ui
