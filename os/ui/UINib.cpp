/*
 * Turns a JSON description of a screen into live views. instantiateWithOwner() gets the text from
 * memory or the bundle and parses it; a Loader then builds the view tree recursively and queues
 * whatever refers to other objects. Constraints are made once the tree is complete, and outlets
 * and actions are connected after that, because constraints can fill outlets as well.
 * InterfaceContext converts JSON values into colours, fonts and geometry and stops the load with
 * the file's name when one is malformed. Class names are looked up in a process-wide table guarded
 * by a mutex.
 */
#include "os/ui/UINib.h"

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "os/foundation/Bundle.h"
#include "os/foundation/JSON.h"
#include "os/foundation/Strings.h"
#include "os/ui/AnimationView.h"
#include "os/ui/CosmosView.h"
#include "os/ui/NSLayoutConstraint.h"
#include "os/ui/UIButton.h"
#include "os/ui/UIControl.h"
#include "os/ui/UIImageView.h"
#include "os/ui/UILabel.h"
#include "os/ui/UIPageControl.h"
#include "os/ui/UIPickerView.h"
#include "os/ui/UIScrollView.h"
#include "os/ui/UISlider.h"
#include "os/ui/UIStackView.h"
#include "os/ui/UITableView.h"
#include "os/ui/UITextField.h"

namespace os::ui {

// ---- Context ----------------------------------------------------------------

void InterfaceContext::fail(const std::string& message) const {
  // Callers count on this not returning: the code after a failed check goes on to use the value
  // that was checked.
  uiFatal("interface file \"" + file_ + "\": " + message);
}

// Accepts null for no colour, a string starting with # as hex, a known name, a list of three or
// four numbers, or an object with "white". Anything else fails.
std::optional<UIColor> InterfaceContext::color(const os::Value& v) const {
  if (v.isNull()) return std::nullopt;
  if (auto* s = v.getString()) {
    if (!s->empty() && (*s)[0] == '#') {
      auto c = UIColor::fromHex(*s);
      if (!c) fail("bad colour " + *s);
      return c;
    }
    // Allocated once and never freed, so no destructor runs at exit while other code may still use
    // the table.
    static const std::map<std::string, UIColor>& named =
        *new std::map<std::string, UIColor>{{"clear", UIColor::clearColor()},
                                            {"black", UIColor::blackColor()},
                                            {"white", UIColor::whiteColor()},
                                            {"gray", UIColor::grayColor()},
                                            {"lightGray", UIColor::lightGrayColor()},
                                            {"darkGray", UIColor::darkGrayColor()},
                                            {"red", UIColor::redColor()},
                                            {"green", UIColor::greenColor()},
                                            {"blue", UIColor::blueColor()},
                                            {"orange", UIColor::orangeColor()},
                                            {"yellow", UIColor::yellowColor()},
                                            {"systemBlue", UIColor::systemBlueColor()}};
    auto it = named.find(*s);
    if (it == named.end()) fail("unknown colour name " + *s);
    return it->second;
  }
  if (auto* a = v.getArray()) {
    if (a->size() != 3 && a->size() != 4) fail("a colour list needs 3 or 4 numbers");
    // The fourth number is the alpha; a list of three is opaque.
    return UIColor::rgb((*a)[0].asDouble(), (*a)[1].asDouble(), (*a)[2].asDouble(),
                        a->size() == 4 ? (*a)[3].asDouble() : 1.0);
  }
  // {"white": 0.5} gives an opaque mid grey, and adding "alpha": 0.2 makes it mostly transparent.
  if (v.isDictionary() && v.find("white"))
    return UIColor::colorWithWhite(v["white"].asDouble(),
                                   v.find("alpha") ? v["alpha"].asDouble() : 1.0);
  fail("bad colour " + v.description());
}

// The keys are tried in order, so "system" wins over "bold", and both win over "name". {"bold":
// 20} is the bold system font at 20; "size" counts only together with "name".
UIFontPtr InterfaceContext::font(const os::Value& v) const {
  if (v.find("system")) return UIFont::systemFontOfSize(v["system"].asDouble(17));
  if (v.find("bold")) return UIFont::boldSystemFontOfSize(v["bold"].asDouble(17));
  double size = v.find("size") ? v["size"].asDouble(17) : 17;
  if (v.find("name")) {
    // An unknown font name is not an error: the system font of the same size takes its place.
    if (auto f = UIFont::fontWithName(v["name"].asString(), size)) return f;
    return UIFont::systemFontOfSize(size);
  }
  fail("bad font " + v.description());
}

UIImagePtr InterfaceContext::image(const os::Value& v) const {
  if (v.isNull()) return nullptr;
  return UIImage::imageNamed(v.asString());
}

// The second argument names the value in the error message, so the message says which setting was
// wrong.
double InterfaceContext::number(const os::Value& v, const char* what) const {
  if (!v.isNumber()) fail(std::string(what) + " must be a number");
  return v.asDouble();
}

CGRect InterfaceContext::rect(const os::Value& v) const {
  auto* a = v.getArray();
  if (!a || a->size() != 4) fail("a rectangle is [x, y, width, height]");
  return {(*a)[0].asDouble(), (*a)[1].asDouble(), (*a)[2].asDouble(), (*a)[3].asDouble()};
}

CGSize InterfaceContext::size(const os::Value& v) const {
  auto* a = v.getArray();
  if (!a || a->size() != 2) fail("a size is [width, height]");
  return {(*a)[0].asDouble(), (*a)[1].asDouble()};
}

CGPoint InterfaceContext::point(const os::Value& v) const {
  auto* a = v.getArray();
  if (!a || a->size() != 2) fail("a point is [x, y]");
  return {(*a)[0].asDouble(), (*a)[1].asDouble()};
}

// The order is top, left, bottom, right, so [10, 0, 20, 0] insets the top by 10 and the bottom by
// 20.
UIEdgeInsets InterfaceContext::insets(const os::Value& v) const {
  auto* a = v.getArray();
  if (!a || a->size() != 4) fail("insets are [top, left, bottom, right]");
  return {(*a)[0].asDouble(), (*a)[1].asDouble(), (*a)[2].asDouble(), (*a)[3].asDouble()};
}

// ---- Class table ----------------------------------------------------------------

namespace {

// Guards the table returned by classes(). Hold it for every lookup or change, since classes can be
// registered at any time.
std::mutex& classMutex() {
  static std::mutex m;
  return m;
}

// Filled with the built-in classes on first use. The initializer of a function-local static runs
// once, even if several threads arrive together.
std::map<std::string, UINib::Factory>& classes() {
  static std::map<std::string, UINib::Factory>& t = *new std::map<std::string, UINib::Factory>([] {
    std::map<std::string, UINib::Factory> m;
    // The pointer argument just carries the type T for the template; it is null and never
    // dereferenced.
    auto add = [&m]<class T>(const char* name, T*) {
      m[name] = [] { return std::static_pointer_cast<UIView>(UIView::make<T>()); };
    };
    add("UIView", (UIView*)nullptr);
    add("UILabel", (UILabel*)nullptr);
    add("UIButton", (UIButton*)nullptr);
    add("UITextField", (UITextField*)nullptr);
    add("UIImageView", (UIImageView*)nullptr);
    add("UISlider", (UISlider*)nullptr);
    add("UIPickerView", (UIPickerView*)nullptr);
    add("UIScrollView", (UIScrollView*)nullptr);
    add("UITableView", (UITableView*)nullptr);
    add("UITableViewCell", (UITableViewCell*)nullptr);
    add("UIStackView", (UIStackView*)nullptr);
    add("UIPageControl", (UIPageControl*)nullptr);
    add("CosmosView", (CosmosView*)nullptr);
    add("AnimationView", (AnimationView*)nullptr);
    return m;
  }());
  return t;
}

// Looks for the JSON resource in the bundle itself, then under "interfaces". Without a bundle
// argument the main bundle is used, and an empty result means not found.
std::string interfacePath(const std::string& name, const std::shared_ptr<os::Bundle>& bundleIn) {
  auto bundle = bundleIn ? bundleIn : os::Bundle::mainBundle();
  if (!bundle) return {};
  std::string p = bundle->pathForResource(name, "json");
  if (p.empty()) p = bundle->pathForResource(name, "json", "interfaces");
  return p;
}

// Keys that build() handles itself. It holds them back from applyInterfaceAttributes(), so a new
// structural key must be added here as well or the view will receive it as an attribute.
const std::set<std::string>& reservedKeys() {
  static const std::set<std::string>& k = *new std::set<std::string>{
      "class",       "id",   "outlet", "outletCollection", "actions", "subviews",
      "constraints", "pins", "size",   "arrangedSubviews"};
  return k;
}

NSLayoutAttribute attributeNamed(const std::string& s, InterfaceContext& ctx) {
  static const std::map<std::string, NSLayoutAttribute>& m =
      *new std::map<std::string, NSLayoutAttribute>{
          {"left", NSLayoutAttribute::Left},       {"right", NSLayoutAttribute::Right},
          {"top", NSLayoutAttribute::Top},         {"bottom", NSLayoutAttribute::Bottom},
          {"leading", NSLayoutAttribute::Leading}, {"trailing", NSLayoutAttribute::Trailing},
          {"width", NSLayoutAttribute::Width},     {"height", NSLayoutAttribute::Height},
          {"centerX", NSLayoutAttribute::CenterX}, {"centerY", NSLayoutAttribute::CenterY}};
  auto it = m.find(s);
  if (it == m.end()) ctx.fail("unknown layout attribute \"" + s + "\"");
  return it->second;
}

// Waits until the whole tree exists, because a constraint may name an id that appears later in the
// file or need a superview the view does not have yet.
struct PendingConstraint {
  std::shared_ptr<UIView> view;
  os::Value spec;
};

// An object, either a view or a constraint, waiting to be put into an outlet. The collection flag
// must match the kind of outlet the target declares.
struct Connection {
  std::string outlet;
  bool collection;
  std::shared_ptr<NSObject> object;
};

struct PendingAction {
  std::shared_ptr<UIControl> control;
  unsigned events;
  std::string action;
};

// Holds the state of one load. build() fills the lists while it walks the tree, makeConstraints()
// works off the constraint queue, and instantiateWithOwner() handles connections, actions and the
// created views.
struct Loader {
  InterfaceContext& ctx;
  std::vector<std::shared_ptr<UIView>> created;
  std::map<std::string, std::shared_ptr<UIView>> ids;
  std::vector<PendingConstraint> constraints;
  std::vector<Connection> connections;
  std::vector<PendingAction> actions;

  // Lets an outlet be written as one name or as a list of names; other kinds of value yield no
  // names.
  static std::vector<std::string> names(const os::Value& v) {
    std::vector<std::string> out;
    if (auto* s = v.getString()) out.push_back(*s);
    if (auto* a = v.getArray())
      for (auto& x : *a) out.push_back(x.asString());
    return out;
  }

  // Builds one view and, by recursion, everything beneath it. The view's own attributes are
  // applied before its subviews are built and added.
  std::shared_ptr<UIView> build(const os::Value& node) {
    auto* dict = node.getDictionary();
    if (!dict) ctx.fail("every object must be a JSON object");
    std::string cls = node.find("class") ? node["class"].asString() : "UIView";
    UINib::Factory factory;
    {
      // The lock covers just the lookup. The factory is copied out and run after it is released,
      // so a factory that registers a class or loads another interface does not deadlock.
      std::lock_guard<std::mutex> lock(classMutex());
      auto it = classes().find(cls);
      if (it == classes().end())
        ctx.fail("unknown class \"" + cls + "\" (register it with UINib::registerClass)");
      factory = it->second;
    }
    auto view = factory();
    if (!view) ctx.fail("class \"" + cls + "\" made no view");
    // Recorded before the recursion into subviews, so parents come before their children in the
    // later awakeFromNib() calls.
    created.push_back(view);
    os::Dictionary attrs;
    for (auto& [k, v] : *dict)
      if (!reservedKeys().count(k)) attrs[k] = v;
    view->applyInterfaceAttributes(attrs, ctx);
    if (auto* id = node.find("id")) {
      // Ids are shared by the whole file, not by one level of the tree, so the same id in two
      // branches is an error.
      if (ids.count(id->asString())) ctx.fail("duplicate id \"" + id->asString() + "\"");
      ids[id->asString()] = view;
    }
    if (auto* o = node.find("outlet"))
      for (auto& n : names(*o)) connections.push_back({n, false, view});
    if (auto* o = node.find("outletCollection"))
      for (auto& n : names(*o)) connections.push_back({n, true, view});
    if (auto* acts = node.find("actions")) {
      auto control = std::dynamic_pointer_cast<UIControl>(view);
      if (!control) ctx.fail("actions on a " + cls + ", which is not a control");
      auto add = [&](const std::string& event, const std::string& action) {
        // Zero bits mean the event name was not recognised.
        unsigned bits = controlEventsNamed(event);
        if (!bits) ctx.fail("unknown control event \"" + event + "\"");
        actions.push_back({control, bits, action});
      };
      // Two spellings are accepted: a list of {"event", "action"} objects, where the event
      // defaults to touchUpInside, or an object that maps event names to actions.
      if (auto* arr = acts->getArray()) {
        for (auto& a : *arr) add(a["event"].asString("touchUpInside"), a["action"].asString());
      } else if (auto* d = acts->getDictionary()) {
        for (auto& [event, action] : *d) add(event, action.asString());
      } else {
        ctx.fail("actions must be a list or an object");
      }
    }
    if (auto* subs = node.find("subviews")) {
      // The children go into the view's interface container, which a class may make different from
      // the view itself.
      auto container = view->interfaceContainer();
      if (!subs->isArray()) ctx.fail("subviews must be a list");
      for (auto& s : *subs->getArray()) container->addSubview(build(s));
    }
    if (auto* subs = node.find("arrangedSubviews")) {
      auto stack = std::dynamic_pointer_cast<UIStackView>(view);
      if (!stack) ctx.fail("arrangedSubviews on a " + cls + ", which is not a stack view");
      if (!subs->isArray()) ctx.fail("arrangedSubviews must be a list");
      for (auto& s : *subs->getArray()) stack->addArrangedSubview(build(s));
    }
    if (auto* c = node.find("constraints")) {
      if (!c->isArray()) ctx.fail("constraints must be a list");
      for (auto& spec : *c->getArray()) constraints.push_back({view, spec});
    }
    // The pins and size shorthands join the same queue under private keys, which makeConstraints()
    // recognises. They come after the view's own constraints.
    if (auto* pins = node.find("pins"))
      constraints.push_back({view, os::Dictionary{{"__pins", *pins}}});
    if (auto* size = node.find("size"))
      constraints.push_back({view, os::Dictionary{{"__size", *size}}});
    return view;
  }

  // Finds the second view of a constraint. Null means there is none, as for a fixed width.
  // "superview" is tested before the ids, so a view with that id cannot be reached by it.
  std::shared_ptr<UIView> item(const std::shared_ptr<UIView>& view, const os::Value& ref) {
    if (ref.isNull()) return nullptr;
    std::string r = ref.asString();
    if (r == "superview") {
      auto s = view->superview();
      if (!s) ctx.fail("a constraint names the superview of a view without one");
      return s;
    }
    auto it = ids.find(r);
    if (it == ids.end()) ctx.fail("a constraint names the unknown id \"" + r + "\"");
    return it->second;
  }

  // Must run after all objects are built, when every id is known and subviews have their
  // superviews.
  void makeConstraints() {
    for (auto& pc : constraints) {
      auto& view = pc.view;
      if (auto* pins = pc.spec.find("__pins")) {
        auto sup = view->superview();
        if (!sup) ctx.fail("pins on a view without a superview");
        os::Dictionary edges;
        // "all" pins the four edges with inset 0; an object pins just the edges it lists, so
        // {"top": 20} leaves the other three free.
        if (pins->isString() && pins->asString() == "all")
          edges = {{"top", 0}, {"left", 0}, {"bottom", 0}, {"right", 0}};
        else if (auto* d = pins->getDictionary())
          edges = *d;
        else
          ctx.fail("pins must be \"all\" or an object of edge insets");
        for (auto& [edge, inset] : edges) {
          // Leading and trailing are treated as left and right. The comma expression at the end
          // fails on an unknown edge and still gives the conditional a value of the right type.
          ALEdge e = edge == "top"                         ? ALEdge::Top
                     : edge == "bottom"                    ? ALEdge::Bottom
                     : edge == "left" || edge == "leading" ? ALEdge::Left
                     : edge == "right" || edge == "trailing"
                         ? ALEdge::Right
                         : (ctx.fail("unknown pin edge \"" + edge + "\""), ALEdge::Top);
          view->autoPinEdgeToSuperviewEdge(e, inset.asDouble());
        }
        continue;
      }
      if (auto* size = pc.spec.find("__size")) {
        auto* a = size->getArray();
        if (!a || a->size() != 2) ctx.fail("size is [width, height] (null to leave one free)");
        // A null entry leaves that side free: [null, 44] fixes the height at 44 and adds no width
        // constraint.
        if (!(*a)[0].isNull()) view->autoSetDimension(ALDimension::Width, (*a)[0].asDouble());
        if (!(*a)[1].isNull()) view->autoSetDimension(ALDimension::Height, (*a)[1].asDouble());
        continue;
      }
      auto& s = pc.spec;
      if (!s.isDictionary() || !s.find("attribute"))
        ctx.fail("a constraint needs an \"attribute\"");
      auto a1 = attributeNamed(s["attribute"].asString(), ctx);
      std::shared_ptr<UIView> other = s.find("to") ? item(view, s["to"]) : nullptr;
      // The second attribute defaults to the first, so {"attribute": "top", "to": "superview"}
      // ties top to top. Without a second view there is no second attribute.
      auto a2 = other ? attributeNamed(s.find("toAttribute") ? s["toAttribute"].asString()
                                                             : s["attribute"].asString(),
                                       ctx)
                      : NSLayoutAttribute::NotAnAttribute;
      std::string rel = s.find("relation") ? s["relation"].asString() : "==";
      auto relation = rel == ">="   ? NSLayoutRelation::GreaterThanOrEqual
                      : rel == "<=" ? NSLayoutRelation::LessThanOrEqual
                                    : NSLayoutRelation::Equal;
      // The constraint reads: attribute = other attribute * multiplier + constant. Half the width
      // of a 320-point superview with constant -10 gives 150.
      auto c = NSLayoutConstraint::constraintWithItem(
          view, a1, relation, other, a2, s.find("multiplier") ? s["multiplier"].asDouble(1) : 1,
          s.find("constant") ? s["constant"].asDouble() : 0);
      // Set before activation, so the constraint takes part with its own priority from the start.
      if (s.find("priority")) c->setPriority(float(s["priority"].asDouble(1000)));
      if (s.find("identifier")) c->setIdentifier(s["identifier"].asString());
      // In Auto Layout a view that still translates its autoresizing mask gets constraints from
      // its frame, which would compete with this one.
      view->setTranslatesAutoresizingMaskIntoConstraints(false);
      c->setActive(true);
      // Constraints can fill outlets too, which is why connections are made after this method has
      // run.
      if (auto* o = s.find("outlet"))
        for (auto& n : names(*o)) connections.push_back({n, false, c});
    }
  }
};

}  // namespace

// ---- UINib ----------------------------------------------------------------

UINib::UINib(std::string name, std::shared_ptr<os::Bundle> bundle, std::string json)
    : name_(std::move(name)), bundle_(std::move(bundle)), json_(std::move(json)) {}

std::shared_ptr<UINib> UINib::nibWithNibName(const std::string& name,
                                             const std::shared_ptr<os::Bundle>& bundle) {
  return std::make_shared<UINib>(name, bundle);
}

// With the text supplied, nothing is read from a bundle and the name serves to label error
// messages.
std::shared_ptr<UINib> UINib::nibWithJSON(const std::string& name, const std::string& json) {
  return std::make_shared<UINib>(name, nullptr, json);
}

bool UINib::exists(const std::string& name, const std::shared_ptr<os::Bundle>& bundle) {
  return !interfacePath(name, bundle).empty();
}

// An entry with the same name is replaced, built-in classes included. Register before loading an
// interface that uses the name, because an unknown class stops the load.
void UINib::registerClass(const std::string& name, Factory factory) {
  std::lock_guard<std::mutex> lock(classMutex());
  classes()[name] = std::move(factory);
}

bool UINib::isClassRegistered(const std::string& name) {
  std::lock_guard<std::mutex> lock(classMutex());
  return classes().count(name) > 0;
}

std::vector<std::shared_ptr<NSObject>> UINib::instantiateWithOwner(UIResponder* owner,
                                                                   const os::Dictionary&) {
  InterfaceContext ctx(name_);
  std::string text = json_;
  if (text.empty()) {
    std::string path = interfacePath(name_, bundle_);
    if (path.empty()) ctx.fail("not found in the bundle");
    // One that cannot be read for now (no descriptors, say) is read again
    // a few times; then it is said with its path and the system's reason.
    int failure = 0;
    const std::optional<os::Data> bytes = os::Bundle::readFile(path, &failure);
    if (!bytes) {
      ctx.fail("cannot be read: " + os::Strings::escapingStrayBytes(path) + ": " +
               std::strerror(failure));
    }
    text.assign(bytes->begin(), bytes->end());
  }
  os::ErrorPtr error;
  os::Value doc = os::JSON::parse(text, {}, &error);
  if (error) ctx.fail("is not valid JSON: " + error->localizedDescription());
  if (!doc.isDictionary()) ctx.fail("must hold a JSON object");

  std::vector<os::Value> nodes;
  // "objects" wins if both keys are present; "root" is the short form for a single top-level
  // object.
  if (auto* objs = doc.find("objects")) {
    if (!objs->isArray()) ctx.fail("\"objects\" must be a list");
    nodes = *objs->getArray();
  } else if (auto* root = doc.find("root")) {
    nodes.push_back(*root);
  } else {
    ctx.fail("has neither \"objects\" nor \"root\"");
  }
  if (nodes.empty()) ctx.fail("has no objects");

  // The loader keeps a reference to ctx, which therefore has to outlive it.
  Loader loader{ctx, {}, {}, {}, {}, {}};
  std::vector<std::shared_ptr<NSObject>> top;
  for (auto& n : nodes) top.push_back(loader.build(n));
  loader.makeConstraints();

  // Outlets go to the owner, or (without one) to the first object.
  UIResponder* target = owner;
  std::string connectTo = doc.find("connectTo") ? doc["connectTo"].asString() : "";
  // "root" sends outlets to the first object even when there is an owner. "owner" without an owner
  // leaves no target, which is an error as soon as the file has an outlet or action.
  if (connectTo == "root" || (!owner && connectTo != "owner"))
    target = dynamic_cast<UIResponder*>(top.front().get());
  bool needsTarget = !loader.connections.empty() || !loader.actions.empty();
  if (needsTarget && !target) ctx.fail("has outlets or actions but nothing to connect them to");

  for (auto& c : loader.connections) {
    auto* slots = target->outletSlots();
    // The decltype expression gives both branches the same iterator type. That empty iterator is
    // never compared, because the next test stops at the null slots.
    auto it = slots ? slots->find(c.outlet) : decltype(slots->end()){};
    if (!slots || it == slots->end())
      ctx.fail(target->className() + " has no outlet named \"" + c.outlet + "\"");
    if (it->second.collection != c.collection)
      ctx.fail("\"" + c.outlet + "\" of " + target->className() + " is " +
               (it->second.collection ? "an outlet collection" : "a single outlet"));
    // An outlet collection receives one setter call per object, in the order the connections were
    // queued.
    it->second.setter(c.object);
    it->second.connected = true;
    // Constraints take no interface name; the cast filters them out.
    if (auto v = std::dynamic_pointer_cast<UIView>(c.object)) v->addInterfaceName(c.outlet);
  }
  // Runs even for a file without outlets, so a required outlet that nobody connected is reported
  // at load time and not on first use.
  if (target)
    if (auto* slots = target->outletSlots())
      for (auto& [name, slot] : *slots)
        if (slot.required && !slot.connected)
          ctx.fail("outlet \"" + name + "\" of " + target->className() + " is not connected");
  for (auto& a : loader.actions) {
    // Looked up now, so a misspelt action stops the load instead of failing at the first tap.
    auto handler = target->actionNamed(a.action);
    if (!handler) ctx.fail(target->className() + " has no action named \"" + a.action + "\"");
    a.control->addTarget(
        target->lifetimeToken(),
        [handler](const std::shared_ptr<UIControl>& sender) { handler(sender); }, a.events);
  }
  // Comes last, so awakeFromNib() can rely on outlets, actions and constraints throughout the
  // tree.
  for (auto& v : loader.created) v->awakeFromNib();
  return top;
}

}  // namespace os::ui
