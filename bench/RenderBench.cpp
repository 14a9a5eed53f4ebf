// bench-deps: os_ui
//
// Draws a full phone screen of about 50 views (labels, buttons, image views,
// rounded and shadowed panels, a navigation bar) at 2x into the simulator's
// frame buffer, as one frame of the simulator does. The figure to watch is "budget": the mean frame
// time as a fraction of the 16 ms that a 60 Hz frame allows (below 1 fits). The reference is the
// same window with one plain view: what the 750 x 1334 surface alone costs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "os/dispatch/Dispatch.h"
#include "os/ui/CALayer.h"
#include "os/ui/Renderer.h"
#include "os/ui/UIButton.h"
#include "os/ui/UIGraphics.h"
#include "os/ui/UIImageView.h"
#include "os/ui/UILabel.h"
#include "os/ui/UINavigationController.h"
#include "os/ui/UIWindow.h"

using namespace os::ui;

namespace {

std::shared_ptr<UIImage> makeIcon() {
  UIGraphicsBeginImageContextWithOptions({30, 30}, false, 2);
  UIColor::whiteColor().setFill();
  UIGraphicsGetCurrentContext()->fillEllipseInRect({0, 0, 30, 30});
  auto img = UIGraphicsGetImageFromCurrentImageContext();
  UIGraphicsEndImageContext();
  return img->imageWithRenderingMode(UIImageRenderingMode::AlwaysTemplate);
}

std::shared_ptr<UIWindow> fullScreen() {
  auto vc = std::make_shared<UIViewController>();
  auto nc = std::make_shared<UINavigationController>(vc);
  auto window = std::make_shared<UIWindow>();
  window->setRootViewController(nc);
  window->makeKeyAndVisible();
  vc->setTitle("My Alarms");
  nc->navigationBar()->setBarTintColor(UIColor::rgb(10, 10, 10));
  auto root = vc->view();
  root->setBackgroundColor(UIColor::rgb(10, 10, 10));
  auto icon = makeIcon();
  auto font = UIFont::fontWithName("VarelaRound-Regular", 17);
  // Ten rows of card, name, subtitle, icon and round button: 50 views.
  for (int i = 0; i < 10; i++) {
    auto card = std::make_shared<UIView>(CGRect{15, 10 + i * 58.0, 345, 50});
    card->setBackgroundColor(UIColor::rgb(30, 32, 32));
    card->layer()->setCornerRadius(15);
    card->layer()->setShadowOpacity(0.3);
    card->layer()->setShadowRadius(5);
    card->layer()->setShadowOffset({0, 0});
    root->addSubview(card);
    auto name = std::make_shared<UILabel>(CGRect{50, 6, 200, 20});
    name->setText("Alarm number " + std::to_string(i + 1));
    name->setFont(font);
    name->setTextColor(UIColor::rgb(200, 200, 200));
    card->addSubview(name);
    auto sub = std::make_shared<UILabel>(CGRect{50, 28, 200, 16});
    sub->setText("Movement, ring, flashlight");
    sub->setFont(font->fontWithSize(12));
    sub->setTextColor(UIColor::rgb(100, 100, 100));
    card->addSubview(sub);
    auto image = std::make_shared<UIImageView>(CGRect{10, 10, 30, 30});
    image->setImage(icon);
    image->setTintColor(UIColor::rgb(130, 130, 130));
    card->addSubview(image);
    auto button = std::make_shared<UIButton>(CGRect{290, 5, 40, 40});
    button->setTitle("Go", UIControlStateNormal);
    button->layer()->setCornerRadius(20);
    button->layer()->setBorderWidth(4);
    button->layer()->setBorderColor(UIColor::rgb(245, 166, 35));
    card->addSubview(button);
  }
  window->layoutIfNeeded();
  return window;
}

void report(benchmark::State& state, double totalSeconds) {
  double ms = totalSeconds * 1000 / double(state.iterations());
  state.counters["frame_ms"] = ms;
  state.counters["budget"] = ms / 16.0;
}

void BM_RenderFullScreen50Views(benchmark::State& state) {
  auto window = fullScreen();
  std::vector<uint32_t> frame(750 * 1334);
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    Renderer::renderWindowInto(window, frame.data(), 750, 1334, 750 * 4, 2);
    benchmark::DoNotOptimize(frame.data());
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  report(state, total);
}
BENCHMARK(BM_RenderFullScreen50Views)->Unit(benchmark::kMillisecond);

void BM_RenderEmptyScreenReference(benchmark::State& state) {
  auto vc = std::make_shared<UIViewController>();
  auto window = std::make_shared<UIWindow>();
  window->setRootViewController(vc);
  window->makeKeyAndVisible();
  vc->view()->setBackgroundColor(UIColor::blackColor());
  std::vector<uint32_t> frame(750 * 1334);
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    Renderer::renderWindowInto(window, frame.data(), 750, 1334, 750 * 4, 2);
    benchmark::DoNotOptimize(frame.data());
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  report(state, total);
}
BENCHMARK(BM_RenderEmptyScreenReference)->Unit(benchmark::kMillisecond);

}  // namespace
