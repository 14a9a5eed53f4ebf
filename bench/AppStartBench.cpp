// bench-deps: app
//
// Start-up of the whole app, headless: from the application delegate's
// creation through the launch to the first rendered frame of the window (the
// start screen), against a bare reference measured in the same run: the
// toolkit creating one window and rendering one empty frame. The figure to
// watch is "ratio" (app start-up / reference).
//
// The second benchmark drives the app to an armed alarm that has been set
// off and is ringing (sound, torch, vibration), then reports the process's
// peak resident memory ("peak_rss_MB"; goal: under 60 MB); then lets it ring
// for an hour of virtual time and reports the peak again ("peak_rss_hour_MB")
// and how much it grew meanwhile ("growth_hour_MB"; goal: within 2 MB).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "app/AppDelegate/AppDelegate.h"
#include "app/Headless/ScriptRunner.h"
#include "app/core/AlarmManager.h"
#include "app/core/AlarmsData.h"
#include "app/core/EventManager.h"
#include "app/core/MotionManager.h"
#include "app/core/RudivozeManger.h"
#include "app/core/UserDefaultManager.h"
#include "os/device/AVAudioPlayer.h"
#include "os/device/MotionSampleSource.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/Container.h"
#include "os/foundation/PropertyList.h"
#include "os/foundation/UserDefaults.h"
#include "os/outside/EventAnalyticsClient.h"
#include "os/security/Keychain.h"
#include "os/ui/Renderer.h"
#include "os/ui/UIApplication.h"
#include "os/ui/UIScreen.h"
#include "os/ui/UIWindow.h"
#include "platform/core/DUVEdo.h"

namespace {

using Clock = std::chrono::steady_clock;

void prepareProcess() {
  static bool done = false;
  if (done) return;
  done = true;
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  os::Bundle::setMainBundlePath(std::string(MORVI_SOURCE_DIR) + "/resources");
  const std::string root = os::Container::useTemporaryRoot();
  os::security::Keychain::setStoreDirectory(root + "/Keychain");
}

// Everything a launch leaves behind, so the next one starts fresh.
void resetApp() {
  // Deleted, not only forgotten: its components let go of what they hold
  // (the database's repos), so the next launch opens its database again.
  if (DUVEdo::isDefaultAppConfigured()) DUVEdo::defaultApp()->deleteApp(nullptr);
  DUVEdo::resetApps();
  app::AlarmManager::resetShared();
  app::AlarmsData::resetShared();
  app::MotionManager::resetShared();
  app::EventManager::resetShared();
  app::RudivozeManger::resetShared();
  os::outside::EventAnalyticsClient::resetSharedInstance();
  os::device::MotionSampleSource::shared().reset();
  os::ui::UIApplication::resetSharedApplication();
  os::ui::UIScreen::resetMainScreen();
  app::setAlarmState(app::AlarmState::disarmed);
}

double peakResidentMB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

void BM_AppStartToFirstFrame(benchmark::State& state) {
  prepareProcess();
  double app = 0, reference = 0;
  for (auto _ : state) {
    {
      os::dispatch::VirtualTime time;
      auto start = Clock::now();
      auto window = std::make_shared<os::ui::UIWindow>();
      window->setRootViewController(std::make_shared<os::ui::UIViewController>());
      window->makeKeyAndVisible();
      benchmark::DoNotOptimize(os::ui::Renderer::renderWindow(window));
      reference += std::chrono::duration<double>(Clock::now() - start).count();
      os::ui::UIApplication::resetSharedApplication();
    }
    {
      os::dispatch::VirtualTime time;
      auto start = Clock::now();
      auto delegate = std::make_shared<app::AppDelegate>();
      os::ui::UIApplication::sharedApplication()->launch(delegate);
      benchmark::DoNotOptimize(os::ui::Renderer::renderWindow(delegate->window()));
      app += std::chrono::duration<double>(Clock::now() - start).count();
      delegate.reset();
      resetApp();
      time.runUntilIdle();
    }
  }
  const double n = double(state.iterations());
  state.counters["app_ms"] = app * 1000 / n;
  state.counters["reference_ms"] = reference * 1000 / n;
  state.counters["ratio"] = app / reference;
}
BENCHMARK(BM_AppStartToFirstFrame)->Unit(benchmark::kMillisecond);

// The same start-up with measurement collecting and with it switched off
// (the bundle's Info.plist deactivates collection), alternated within one
// run: "ratio" is on / off. Goal: at most 1.1.
std::string bundleWithMeasurementOff() {
  namespace fs = std::filesystem;
  const fs::path bundle = fs::path(os::Container::applicationSupport()) / "measurement-off.app";
  if (fs::exists(bundle)) return bundle.string();
  fs::create_directories(bundle);
  const fs::path resources = fs::path(MORVI_SOURCE_DIR) / "resources";
  for (const auto& entry : fs::directory_iterator(resources)) {
    if (entry.path().filename() != "Info.plist") {
      fs::create_symlink(entry.path(), bundle / entry.path().filename());
    }
  }
  os::Value info = os::PropertyList::readFile((resources / "Info.plist").string());
  os::Dictionary dict = info.isDictionary() ? *info.getDictionary() : os::Dictionary{};
  dict["RUDIVOZE_ANALYTICS_COLLECTION_DEACTIVATED"] = os::Value(true);
  os::PropertyList::writeFile(os::Value(dict), (bundle / "Info.plist").string(),
                              os::PropertyListFormat::XML);
  return bundle.string();
}

double launchToFirstFrame() {
  os::dispatch::VirtualTime time;
  auto start = Clock::now();
  auto delegate = std::make_shared<app::AppDelegate>();
  os::ui::UIApplication::sharedApplication()->launch(delegate);
  benchmark::DoNotOptimize(os::ui::Renderer::renderWindow(delegate->window()));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  delegate.reset();
  resetApp();
  time.runUntilIdle();
  return seconds;
}

void BM_AppStartMeasurementOnOff(benchmark::State& state) {
  prepareProcess();
  const std::string on = std::string(MORVI_SOURCE_DIR) + "/resources";
  const std::string off = bundleWithMeasurementOff();
  double onSeconds = 0, offSeconds = 0;
  for (auto _ : state) {
    os::Bundle::setMainBundlePath(off);
    offSeconds += launchToFirstFrame();
    os::Bundle::setMainBundlePath(on);
    onSeconds += launchToFirstFrame();
  }
  const double n = double(state.iterations());
  state.counters["on_ms"] = onSeconds * 1000 / n;
  state.counters["off_ms"] = offSeconds * 1000 / n;
  state.counters["ratio"] = onSeconds / offSeconds;
}
BENCHMARK(BM_AppStartMeasurementOnOff)->Unit(benchmark::kMillisecond);

constexpr const char* kToRinging = R"(
wait 1
tap circleButton
tap launch
tap arm
wait 2.5
motion 0.8 0 -1
wait 0.1
motion 0 0 -1
wait 3.5
expect state fired
expect sound on
wait 2
)";

void BM_ArmedAndRingingPeakMemory(benchmark::State& state) {
  prepareProcess();
  for (auto _ : state) {
    os::dispatch::VirtualTime time;
    app::Alarm alarm = app::Alarm::empty();
    alarm.name = "Bike";
    alarm.actions = {app::Action::ring, app::Action::flashlight, app::Action::vibration};
    alarm.armDelay = 1;
    alarm.disarmDelay = 3;
    alarm.sensitivity = 0.25f;
    alarm.trigger = app::Trigger::movement;
    app::UserDefaultManager().saveAlarms({alarm});
    auto delegate = std::make_shared<app::AppDelegate>();
    os::ui::UIApplication::sharedApplication()->launch(delegate);
    std::ostringstream out, errors;
    app::ScriptRunner runner(delegate->window(), &time, out, errors);
    if (!runner.run(kToRinging)) {
      state.SkipWithError(("the app did not ring: " + errors.str()).c_str());
      break;
    }
    benchmark::DoNotOptimize(os::ui::Renderer::renderWindow(delegate->window()));
    const double ringing = peakResidentMB();
    state.counters["peak_rss_MB"] = ringing;
    state.counters["goal_MB"] = 60;
    time.advance(3600);
    if (!os::device::AVAudioPlayer::anyPlaying()) {
      state.SkipWithError("the alarm stopped ringing within the hour");
      break;
    }
    // No second frame: a fresh full-screen surface may land on new pages and
    // raise the peak by its own size, which says nothing about the ringing.
    const double hour = peakResidentMB();
    state.counters["peak_rss_hour_MB"] = hour;
    state.counters["growth_hour_MB"] = hour - ringing;
    state.counters["growth_goal_MB"] = 2;
    delegate.reset();
    resetApp();
    time.runUntilIdle();
  }
}
BENCHMARK(BM_ArmedAndRingingPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
