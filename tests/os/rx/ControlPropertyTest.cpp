/*
 * Checks a two-way text property built on a fake field: reading sends the current text and then
 * user edits, and writing sets the text without sending it back. The closures hold the field
 * weakly, so the property does not keep it alive.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/rx/ControlProperty.h"
#include "os/rx/DisposeBag.h"
#include "os/rx/PublishSubject.h"

namespace os::rx {
namespace {

struct FakeField : std::enable_shared_from_this<FakeField> {
  std::optional<std::string> text;
  std::vector<std::function<void()>> editHandlers;

  void userTypes(std::string t) {
    text = std::move(t);
    for (auto& h : editHandlers) h();
  }
  ControlProperty<std::optional<std::string>> rxText() {
    using Text = std::optional<std::string>;
    std::weak_ptr<FakeField> weak = weak_from_this();
    auto values = Observable<Text>::create([weak](const Observer<Text>& o) {
      auto self = weak.lock();
      if (!self) return Disposable();
      // The current text goes out during subscribe, before the edit handler exists.
      o.onNext(self->text);
      self->editHandlers.push_back([o, weak] {
        if (auto s = weak.lock()) o.onNext(s->text);
      });
      size_t index = self->editHandlers.size() - 1;
      return Disposable::create([weak, index] {
        // The slot is overwritten and not erased, because erasing would shift the indexes that
        // other subscriptions keep for their own disposal.
        if (auto s = weak.lock()) s->editHandlers[index] = [] {};
      });
    });
    return ControlProperty<Text>(values, Observer<Text>([weak](const Text& t) {
                                   // Writing bypasses editHandlers, which is why a value set by
                                   // the program is not echoed to subscribers.
                                   if (auto s = weak.lock()) s->text = t;
                                 }));
  }
};

TEST(ControlPropertyTest, SendsCurrentValueThenUserChangesOnly) {
  auto field = std::make_shared<FakeField>();
  field->text = "start";
  std::vector<std::optional<std::string>> got;
  DisposeBag bag;
  auto text = field->rxText();
  text.subscribe([&](const std::optional<std::string>& t) { got.push_back(t); }).disposed(bag);
  field->userTypes("a");
  text.onNext(std::string("set by program"));  // not a user change: not sent
  EXPECT_EQ(field->text, "set by program");
  EXPECT_EQ(got, (std::vector<std::optional<std::string>>{"start", "a"}));
}

TEST(ControlPropertyTest, OrEmptyMapsAbsentTextAndBindsBack) {
  auto field = std::make_shared<FakeField>();
  std::vector<std::string> got;
  DisposeBag bag;
  auto text = field->rxText().orEmpty();
  // The editor's name binding skips the field's content at binding time.
  text.skip(1).subscribe([&](const std::string& t) { got.push_back(t); }).disposed(bag);
  // The absent text was mapped to "" and used up by skip(1), so the "" recorded first comes from
  // this edit.
  field->userTypes("");
  field->userTypes("Home");
  EXPECT_EQ(got, (std::vector<std::string>{"", "Home"}));

  PublishSubject<std::string> names;
  // Binding uses the writing side: each name sent by the subject ends up in the field's optional
  // text.
  names.bind(text).disposed(bag);
  names.onNext("Office");
  EXPECT_EQ(field->text, "Office");
}

}  // namespace
}  // namespace os::rx
