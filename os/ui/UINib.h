// Interface files: a screen's or view's layout as a small JSON file in the
// app bundle ("<Name>.json", also looked up under "interfaces/"), loaded into
// a view tree whose outlets and actions connect to an owner by name. The
// format is described in os/ui/README.md.
//
// Loading (instantiateWithOwner):
//  1. every node is created (built-in toolkit classes, or classes registered
//     with registerClass()) with its default constructor, then its attributes
//     are applied and its subviews added;
//  2. constraints are made and activated;
//  3. outlets and actions are connected: to the owner when one is given,
//     otherwise to the first top-level object (a cell or a tile that holds its
//     own outlets); "connectTo" in the file overrides this;
//  4. awakeFromNib() runs on every created view, in file order.
// Fatal errors (the process stops with a message naming the file): a missing
// or unreadable file, malformed JSON, an unknown class, an outlet or action
// the target does not declare, a required outlet left unconnected, an
// outlet of the wrong class.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/foundation/Value.h"
#include "os/ui/Geometry.h"
#include "os/ui/NSObject.h"
#include "os/ui/UIColor.h"
#include "os/ui/UIFont.h"
#include "os/ui/UIImage.h"
#include "os/ui/UIView.h"

namespace os {
class Bundle;
}

namespace os::ui {

class UIView;
class UIResponder;

// An attribute of a node, or nullptr.
inline const os::Value* attr(const os::Dictionary& d, std::string_view key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : &it->second;
}

// What attribute parsers get while a file loads.
class InterfaceContext {
 public:
  explicit InterfaceContext(std::string fileName) : file_(std::move(fileName)) {}
  const std::string& fileName() const { return file_; }
  [[noreturn]] void fail(const std::string& message) const;

  // "#RRGGBB", "#RRGGBBAA", [r, g, b] or [r, g, b, a] (0-255, alpha 0-1), a
  // named colour ("clear", "black", "white", "red", "blue", "orange", ...),
  // or {"white": w, "alpha": a}; null -> nullopt.
  std::optional<UIColor> color(const os::Value& v) const;
  // {"name": "VarelaRound-Regular", "size": 17} (a missing face gives the
  // system font), {"system": 17}, {"bold": 17}.
  UIFontPtr font(const os::Value& v) const;
  // An image name (nullptr when absent from the bundle).
  UIImagePtr image(const os::Value& v) const;
  CGRect rect(const os::Value& v) const;          // [x, y, w, h]
  CGSize size(const os::Value& v) const;          // [w, h]
  CGPoint point(const os::Value& v) const;        // [x, y]
  UIEdgeInsets insets(const os::Value& v) const;  // [top, left, bottom, right]
  double number(const os::Value& v, const char* what) const;

 private:
  std::string file_;
};

class UINib : public NSObject {
 public:
  using Factory = std::function<std::shared_ptr<UIView>()>;

  // A nib for the file "<name>.json" of the bundle (the main bundle when
  // nullptr). Its existence is checked when it is instantiated.
  static std::shared_ptr<UINib> nibWithNibName(const std::string& name,
                                               const std::shared_ptr<os::Bundle>& bundle = nullptr);
  // A nib from JSON text (tests, built-in layouts).
  static std::shared_ptr<UINib> nibWithJSON(const std::string& name, const std::string& json);
  // Whether "<name>.json" exists in the bundle.
  static bool exists(const std::string& name, const std::shared_ptr<os::Bundle>& bundle = nullptr);

  UINib(std::string name, std::shared_ptr<os::Bundle> bundle, std::string json = {});
  const std::string& name() const { return name_; }

  // Builds the file's top-level objects. The owner may be a raw pointer so a
  // constructor can load its own interface file.
  std::vector<std::shared_ptr<NSObject>> instantiateWithOwner(UIResponder* owner,
                                                              const os::Dictionary& options = {});
  std::vector<std::shared_ptr<NSObject>> instantiateWithOwner(
      const std::shared_ptr<UIResponder>& owner, const os::Dictionary& options = {}) {
    return instantiateWithOwner(owner.get(), options);
  }

  // Makes a class known to interface files under `name`.
  static void registerClass(const std::string& name, Factory factory);
  template <class T>
  static void registerClass(const std::string& name) {
    registerClass(name, [] { return std::static_pointer_cast<UIView>(UIView::make<T>()); });
  }
  static bool isClassRegistered(const std::string& name);

 private:
  std::string name_;
  std::shared_ptr<os::Bundle> bundle_;
  std::string json_;
};
using UINibPtr = std::shared_ptr<UINib>;

}  // namespace os::ui
