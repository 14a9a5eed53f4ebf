// The PIN pad: digits shown in their places as typed, the fourth key starting
// over, and a key without a title sending the empty text.
#include <gtest/gtest.h>

#include "app/PasswordPopupView/PasswordPopupView.h"
#include "app/core/PinStore.h"
#include "tests/app/ScreenTestSupport.h"

namespace app {
namespace {

// Works the pad in two ways: by taps on a shown view, with the virtual clock bringing the delayed
// disarm signal, and by direct calls to the key handler of a pad that is never shown. Each test
// counts or collects what the pad emits.
class PasswordPopupViewTest : public testing::ScreenTest {};

TEST_F(PasswordPopupViewTest, DigitsFillThePlacesAndTheFourthStartsOver) {
  // 7 3 1 must differ from this PIN, so that only the second round, 1 5 9, can disarm.
  PinStore::savePin("159");
  auto pad = NibView::make<PasswordPopupView>({37.5, 100, 300, 430});
  showView(pad);
  ASSERT_EQ(pad->inputButtons.size(), 10u);
  int disarms = 0;
  os::rx::DisposeBag bag;
  pad->disarmSubject.subscribe([&](const os::rx::Unit&) { ++disarms; }).disposed(bag);

  driver->tap("key 7");
  driver->tap("key 3");
  driver->tap("key 1");
  EXPECT_EQ(pad->passLabel1->text(), "7");
  EXPECT_EQ(pad->passLabel2->text(), "3");
  EXPECT_EQ(pad->passLabel3->text(), "1");
  // This key both clears 7 3 1 and counts as the first digit of the next try.
  driver->tap("key 1");
  EXPECT_EQ(pad->passLabel1->text(), "1");
  EXPECT_EQ(pad->passLabel2->text(), "");
  EXPECT_EQ(pad->passLabel3->text(), "");
  driver->tap("key 5");
  driver->tap("key 9");
  EXPECT_EQ(disarms, 0) << "0.1 s after the last digit";
  time.advance(0.1);
  // Exactly one signal in all: the wrong first round added none.
  EXPECT_EQ(disarms, 1);
}

TEST_F(PasswordPopupViewTest, AKeyWithoutATitleSendsTheEmptyText) {
  auto pad = NibView::make<PasswordPopupView>({0, 0, 300, 430});
  std::vector<std::string> sent;
  os::rx::DisposeBag bag;
  pad->characterSentSubject.subscribe([&](const std::string& s) { sent.push_back(s); })
      .disposed(bag);
  auto blank = std::make_shared<os::ui::UIButton>();
  pad->inputButtonPressed(blank);
  // A null button still sends an entry, just as the untitled one does.
  pad->inputButtonPressed(nullptr);
  EXPECT_EQ(sent, (std::vector<std::string>{"", ""}));
}

}  // namespace
}  // namespace app
