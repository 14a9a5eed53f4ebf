// The three small protocols through which the option tile and its view model
// meet:
// - ViewVMP: a view model that makes its own view, already bound to it.
// - ChoosingViewVMP: what a tile shows and changes: its texts, resource
//   names, selection and the streams it reports on.
// - ViewModelBindable: a view that can be bound to a view model.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "os/rx/Observable.h"
#include "os/rx/PublishSubject.h"
#include "os/ui/UIView.h"

namespace app {

class ViewVMP {
 public:
  virtual ~ViewVMP() = default;
  virtual std::shared_ptr<os::ui::UIView> makeView() = 0;
};

class ChoosingViewVMP : public virtual ViewVMP {
 public:
  virtual os::rx::PublishSubject<bool> buttonVisible() const = 0;
  virtual std::string description() const = 0;
  virtual std::optional<std::string> instruction() const = 0;
  virtual std::string imageName() const = 0;
  virtual std::string animationName() const = 0;
  virtual os::rx::PublishSubject<os::rx::Unit> isTapped() const = 0;
  virtual bool isSelectedVM() const = 0;
  virtual void setIsSelectedVM(bool selected) = 0;
  virtual void setSelection(bool selected) = 0;
};

class ViewModelBindable {
 public:
  virtual ~ViewModelBindable() = default;
  virtual void bind(const std::shared_ptr<ViewVMP>& viewModel) = 0;
};

}  // namespace app
