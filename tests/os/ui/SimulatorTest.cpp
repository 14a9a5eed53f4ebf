/*
 * Runs the simulator window on SDL's dummy video driver and feeds it events through SDL's own
 * queue. Each step() handles the queued events and yields a frame, and its result says whether to
 * go on. The tests push events, step, and then look at the controls or at lastFrame().
 */
#include <SDL.h>

#include <cstdlib>

#include "UiTestSupport.h"
#include "os/ui/Simulator.h"
#include "os/ui/UIButton.h"
#include "os/ui/UITextField.h"

namespace os::ui {
namespace {

using testing::UiTest;

class SimulatorTest : public UiTest {
 protected:
  // The video driver has to be chosen before a test calls open(), so that SDL needs no display.
  void SetUp() override {
    UiTest::SetUp();
    ::setenv("SDL_VIDEODRIVER", "dummy", 1);
    showWindow(std::make_shared<UIViewController>());
    root = window_->rootViewController()->view();
    root->setBackgroundColor(UIColor::whiteColor());
  }
  // Motion and button events share a union, so the type decides which member is filled in. SDL
  // copies the event into its queue, so a local one is enough.
  static void push(Uint32 type, int x, int y) {
    SDL_Event e{};
    e.type = type;
    if (type == SDL_MOUSEMOTION) {
      e.motion.x = x;
      e.motion.y = y;
    } else {
      e.button.button = SDL_BUTTON_LEFT;
      e.button.x = x;
      e.button.y = y;
    }
    SDL_PushEvent(&e);
  }
  std::shared_ptr<UIView> root;
};

TEST_F(SimulatorTest, MouseIsTheFingerAndKeysTypeText) {
  Simulator sim(window_, {"test", 2.0, false});
  std::string error;
  ASSERT_TRUE(sim.open(&error)) << error;
  auto button = std::make_shared<UIButton>(CGRect{100, 100, 100, 50});
  int taps = 0;
  button->addAction([&](auto&) { taps++; }, UIControlEventTouchUpInside);
  root->addSubview(button);
  auto field = std::make_shared<UITextField>(CGRect{20, 300, 300, 40});
  root->addSubview(field);

  push(SDL_MOUSEBUTTONDOWN, 300, 250);  // (150, 125) in points at zoom 2
  push(SDL_MOUSEBUTTONUP, 300, 250);
  EXPECT_TRUE(sim.step());
  EXPECT_EQ(taps, 1);

  std::vector<std::string> keys;
  sim.setKeyHandler([&](const KeyEvent& k) {
    if (k.down) keys.push_back(k.name);
    return k.name == "M";
  });
  // At zoom 2 this is (50, 320), inside the field. The click comes first in the queue so that the
  // field is being edited when the text arrives.
  push(SDL_MOUSEBUTTONDOWN, 100, 640);
  push(SDL_MOUSEBUTTONUP, 100, 640);
  SDL_Event text{};
  text.type = SDL_TEXTINPUT;
  std::snprintf(text.text.text, sizeof text.text.text, "hi");
  SDL_PushEvent(&text);
  SDL_Event key{};
  key.type = SDL_KEYDOWN;
  key.key.keysym.sym = SDLK_m;
  SDL_PushEvent(&key);
  // One step works through the click, the text and the key in the order they were pushed.
  sim.step();
  EXPECT_EQ(field->text(), "hi");
  EXPECT_EQ(keys, std::vector<std::string>{"M"});
  // Escape makes step() return false, which tells the caller to stop.
  key.key.keysym.sym = SDLK_ESCAPE;
  SDL_PushEvent(&key);
  EXPECT_FALSE(sim.step());
}

TEST_F(SimulatorTest, BrightnessDimsAndOverlaysDrawOnTop) {
  Simulator sim(window_, {"test", 1.0, false});
  ASSERT_TRUE(sim.open());
  // Keeps the status bar out of the picture that is sampled.
  UIApplication::sharedApplication()->setStatusBarHidden(true);
  UIScreen::mainScreen()->setBrightness(1);
  sim.addOverlay([](CGContext& ctx, const CGRect&) {
    ctx.setFillColor(UIColor::redColor());
    ctx.fillRect({0, 0, 10, 10});
  });
  sim.step();
  auto frame = sim.lastFrame();
  EXPECT_TRUE(frame->colorAtPoint({100, 300}).isApproximately(UIColor::whiteColor()));
  EXPECT_TRUE(frame->colorAtPoint({5, 5}).isApproximately(UIColor::redColor()));
  UIScreen::mainScreen()->setBrightness(0);
  int hooks = 0;
  // Added after the first step, so it runs once although two frames are counted.
  sim.addFrameHook([&] { hooks++; });
  sim.step();
  EXPECT_EQ(hooks, 1);
  // Brightness 0 doesn't go fully black: white comes out at a tenth.
  EXPECT_NEAR(sim.lastFrame()->colorAtPoint({100, 300}).red(), 0.1, 0.01);
  EXPECT_EQ(sim.frameCount(), 2u);
}

}  // namespace
}  // namespace os::ui
