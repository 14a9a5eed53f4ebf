// The program `morvi`: the alarm app in the phone simulator window, or
// headless on the virtual clock playing a script (see ScriptRunner.h).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "app/AppDelegate/AppDelegate.h"
#include "app/Headless/ScriptRunner.h"
#include "os/device/DeviceSimulatorBridge.h"
#include "os/device/MotionSampleSource.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/Container.h"
#include "os/outside/MFMailComposeViewController.h"
#include "os/security/Keychain.h"
#include "os/ui/Simulator.h"
#include "os/ui/UIApplication.h"
#include "platform/core/DUVEdo.h"

#ifndef MORVI_RESOURCES_DIR
#define MORVI_RESOURCES_DIR "resources"
#endif

namespace {

constexpr const char* kUsage =
    "usage: morvi [options]\n"
    "\n"
    "Runs the morvi alarm app in the phone simulator window: the mouse is the\n"
    "finger; arrow keys (or A D W S) tilt the phone, Shift shoves it, P picks\n"
    "it up, C covers the proximity sensor, + and - set the volume, H sends the\n"
    "app to the background and brings it back, Escape quits.\n"
    "\n"
    "options:\n"
    "  --headless            run without a window, on a virtual clock\n"
    "  --script FILE         play FILE (headless; the script language is in the README)\n"
    "  --container DIR       keep the app's data in DIR (default: $XDG_DATA_HOME/morvi,\n"
    "                        else ~/.local/share/morvi)\n"
    "  --motion FILE         replay a motion recording (CSV: time,x,y,z in g) from the start\n"
    "  --resources DIR       the app bundle (default: the source tree's resources/)\n"
    "  --can-send-mail       let the mail composer offer to send (nothing is ever sent)\n"
    "  --zoom Z              window pixels per point (default 1)\n"
    "  --help                show this text\n";

// SDL's Ctrl, Alt and system-key modifier bits: keys held with them are left
// alone.
constexpr unsigned kCommandModifiers = 0x0FC0;

struct Options {
  bool headless = false;
  std::string script;
  std::string container;
  std::string motion;
  std::string resources = MORVI_RESOURCES_DIR;
  bool canSendMail = false;
  double zoom = 1.0;
};

std::optional<Options> parse(int argc, char** argv, int* exitCode) {
  Options o;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    auto value = [&](const char* name) -> std::optional<std::string> {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "morvi: %s needs a value\n", name);
        return std::nullopt;
      }
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      *exitCode = 0;
      return std::nullopt;
    } else if (a == "--headless") {
      o.headless = true;
    } else if (a == "--can-send-mail") {
      o.canSendMail = true;
    } else if (a == "--script" || a == "--container" || a == "--motion" || a == "--resources" ||
               a == "--zoom") {
      if (!(v = value(a.c_str()))) {
        *exitCode = 2;
        return std::nullopt;
      }
      if (a == "--script") o.script = *v;
      if (a == "--container") o.container = *v;
      if (a == "--motion") o.motion = *v;
      if (a == "--resources") o.resources = *v;
      if (a == "--zoom") o.zoom = std::atof(v->c_str());
    } else {
      std::fprintf(stderr, "morvi: unknown option %s (see --help)\n", a.c_str());
      *exitCode = 2;
      return std::nullopt;
    }
  }
  if (!o.script.empty() && !o.headless) {
    std::fprintf(stderr, "morvi: --script needs --headless\n");
    *exitCode = 2;
    return std::nullopt;
  }
  if (o.headless && o.script.empty()) {
    std::fprintf(stderr, "morvi: --headless needs --script FILE\n");
    *exitCode = 2;
    return std::nullopt;
  }
  if (o.zoom <= 0) o.zoom = 1.0;
  return o;
}

std::string defaultContainer() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
    return std::string(xdg) + "/morvi";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.local/share/morvi";
}

bool prepare(const Options& o) {
  std::error_code ec;
  if (!std::filesystem::is_directory(o.resources, ec)) {
    std::fprintf(stderr, "morvi: no app bundle at %s (see --resources)\n", o.resources.c_str());
    return false;
  }
  os::Bundle::setMainBundlePath(o.resources);
  const std::string root = o.container.empty() ? defaultContainer() : o.container;
  std::filesystem::create_directories(root, ec);
  if (ec) {
    std::fprintf(stderr, "morvi: cannot make the data folder %s: %s\n", root.c_str(),
                 ec.message().c_str());
    return false;
  }
  os::Container::setRoot(root);
  // An explicit data folder holds the whole phone, the disarm PIN included.
  if (!o.container.empty()) os::security::Keychain::setStoreDirectory(root + "/Keychain");
  os::outside::MFMailComposeViewController::setCanSendMail(o.canSendMail);
  // Nothing leaves the machine: web addresses the app opens are printed.
  os::ui::UIApplication::sharedApplication()->setOpenURLHandler([](const std::string& url) {
    if (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) {
      std::printf("morvi: the app opens %s\n", url.c_str());
      std::fflush(stdout);
    }
    return true;
  });
  return true;
}

bool playMotion(const std::string& path) {
  if (path.empty()) return true;
  os::ErrorPtr error;
  auto recording = os::device::MotionRecording::readCSV(path, &error);
  if (!recording) {
    std::fprintf(stderr, "morvi: cannot read the motion file %s\n", path.c_str());
    return false;
  }
  os::device::MotionSampleSource::shared().play(std::move(*recording));
  return true;
}

int runHeadless(const Options& o) {
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  os::dispatch::VirtualTime time;
  if (!prepare(o)) return 1;
  auto delegate = std::make_shared<app::AppDelegate>();
  auto application = os::ui::UIApplication::sharedApplication();
  application->launch(delegate);
  if (!playMotion(o.motion)) return 1;
  app::ScriptRunner runner(delegate->window(), &time, std::cout, std::cerr);
  const bool ok = runner.runFile(o.script);
  if (!ok) std::fprintf(stderr, "morvi: %s failed\n", o.script.c_str());
  return ok ? 0 : 1;
}

int runWindow(const Options& o) {
  if (!prepare(o)) return 1;
  auto delegate = std::make_shared<app::AppDelegate>();
  auto application = os::ui::UIApplication::sharedApplication();
  application->launch(delegate);
  os::ui::Simulator::Options options;
  options.zoom = o.zoom;
  os::ui::Simulator simulator(delegate->window(), options);
  std::string error;
  if (!simulator.open(&error)) {
    std::fprintf(stderr,
                 "morvi: no display for the simulator window (%s); run it headless instead: "
                 "morvi --headless --script FILE\n",
                 error.c_str());
    return 1;
  }
  auto bridge = os::device::installSimulatorBridge(simulator);
  // The phone's keys first; H is the home button.
  simulator.setKeyHandler([bridge, application](const os::ui::KeyEvent& key) {
    if (bridge->handleKey(key)) return true;
    if (key.name != "H" || (key.modifiers & kCommandModifiers)) return false;
    if (os::ui::UIResponder::currentFirstResponder()) return false;  // typing an "h"
    if (!key.down || key.repeat) return true;
    const bool away = application->applicationState() == os::ApplicationState::Background;
    application->setApplicationState(away ? os::ApplicationState::Active
                                          : os::ApplicationState::Background);
    std::printf("morvi: the app %s\n", away ? "is back in front" : "is in the background");
    return true;
  });
  if (!playMotion(o.motion)) return 1;
  simulator.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int exitCode = 0;
  auto options = parse(argc, argv, &exitCode);
  if (!options) return exitCode;
  return options->headless ? runHeadless(*options) : runWindow(*options);
}
