// Reactive bindings of the controls (the RxCocoa of the toolkit), on os/rx.
//
// Streams made here hold their control weakly and never fail or complete on
// their own; disposing a subscription removes its registration from the
// control. Events arrive on the main thread, where controls send them.
//   rxTap(button)          one Unit per TouchUpInside          (button.rx.tap)
//   rxControlEvent(c, ev)  one Unit per event in `ev`
//   rxText(field)          the text now, then after every editing event
//                          (begin, change, end) and ValueChanged
//                          (field.rx.text); binding to it sets the text
//                          without sending anything
//   rxValue(slider)        the value now, then every ValueChanged
//                          (slider.rx.value); binding to it sets the value
//   rxEvent(recognizer)    the recognizer at each of its actions
//                          (recognizer.rx.event)
//   rxIsHidden(view), rxLabelText(label): receivers to bind streams to.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "os/rx/Rx.h"
#include "os/ui/UIButton.h"
#include "os/ui/UIControl.h"
#include "os/ui/UIGestureRecognizer.h"
#include "os/ui/UILabel.h"
#include "os/ui/UISlider.h"
#include "os/ui/UITextField.h"

namespace os::ui {

os::rx::ControlEvent<os::rx::Unit> rxControlEvent(const std::shared_ptr<UIControl>& control,
                                                  unsigned events);
os::rx::ControlEvent<os::rx::Unit> rxTap(const std::shared_ptr<UIButton>& button);
os::rx::ControlProperty<std::optional<std::string>> rxText(
    const std::shared_ptr<UITextField>& field);
os::rx::ControlProperty<float> rxValue(const std::shared_ptr<UISlider>& slider);
os::rx::ControlEvent<std::shared_ptr<UIGestureRecognizer>> rxEvent(
    const std::shared_ptr<UIGestureRecognizer>& g);
os::rx::Observer<bool> rxIsHidden(const std::shared_ptr<UIView>& view);
os::rx::Observer<std::optional<std::string>> rxLabelText(const std::shared_ptr<UILabel>& label);

}  // namespace os::ui
