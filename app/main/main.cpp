// The program `morvi`: the alarm app in the phone simulator window, or
// headless on the virtual clock playing a script (see ScriptRunner.h).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Usage.h"
#include "app/AppDelegate/AppDelegate.h"
#include "app/Headless/ScriptRunner.h"
#include "app/main/HeadlessClock.h"
#include "morvi/MorviVersion.h"
#include "os/device/DeviceSimulatorBridge.h"
#include "os/device/MotionSampleSource.h"
#include "os/device/UIDevice.h"
#include "os/dispatch/Dispatch.h"
#include "os/dispatch/Exit.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/OwnFile.h"
#include "os/foundation/ProcessActivities.h"
#include "os/foundation/Strings.h"
#include "os/foundation/SystemCalls.h"
#include "os/foundation/UserFolders.h"
#include "os/outside/MFMailComposeViewController.h"
#include "os/security/Keychain.h"
#include "os/ui/CGFont.h"
#include "os/ui/Simulator.h"
#include "os/ui/UIAlertView.h"
#include "os/ui/UIApplication.h"
#include "platform/core/DUVEdo.h"

#ifndef MORVI_RESOURCES_DIR
#define MORVI_RESOURCES_DIR "resources"
#endif

namespace {

// The app bundle: beside an installed program (<prefix>/bin/morvi with
// <prefix>/share/morvi/resources) when that exists, else the source tree's.
std::string defaultResources() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto installed = self.parent_path().parent_path() / "share" / "morvi" / "resources";
    if (std::filesystem::is_regular_file(installed / "Info.plist", ec)) return installed.string();
  }
  return MORVI_RESOURCES_DIR;
}

// SDL's Ctrl, Alt and system-key modifier bits: keys held with them are left
// alone.
constexpr unsigned kCommandModifiers = 0x0FC0;

// How long the app's unfinished activities may hold up the end once the
// window is closed.
constexpr double kTerminateSeconds = 2.0;

// How long unfinished activities may hold up the end of a headless run. An
// upload in flight ends within its own time-out (a minute unless the server
// configures another), which this covers.
constexpr double kEndWorkSeconds = 75.0;

struct Options {
  bool headless = false;
  std::string script;
  std::string container;
  std::string motion;
  std::string resources = defaultResources();
  bool canSendMail = false;
  std::string openScreen;
  double zoom = 1.0;
};

// Text from outside (a path, an option) as the program's lines show it:
// valid text on one line, its stray bytes and control characters escaped.
std::string shown(const std::string& text) {
  return os::Strings::escapingStrayBytes(text);
}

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
      std::fputs(morvi_main::kUsage, stdout);
      *exitCode = 0;
      return std::nullopt;
    } else if (a == "--version") {
      std::printf("morvi %s\n", MORVI_VERSION);
      *exitCode = 0;
      return std::nullopt;
    } else if (a == "--headless") {
      o.headless = true;
    } else if (a == "--can-send-mail") {
      o.canSendMail = true;
    } else if (a == "--script" || a == "--container" || a == "--motion" || a == "--resources" ||
               a == "--zoom" || a == "--open-screen") {
      if (!(v = value(a.c_str()))) {
        *exitCode = 2;
        return std::nullopt;
      }
      if (v->empty()) {
        std::fprintf(stderr, "morvi: %s needs a value, not an empty one\n", a.c_str());
        *exitCode = 2;
        return std::nullopt;
      }
      if (a == "--script") o.script = *v;
      if (a == "--container") o.container = *v;
      if (a == "--motion") o.motion = *v;
      if (a == "--resources") o.resources = *v;
      if (a == "--open-screen") {
        const auto& names = app::AppDelegate::screensToOpen();
        if (std::find(names.begin(), names.end(), *v) == names.end()) {
          std::fprintf(stderr,
                       "morvi: --open-screen takes LoginScreenVC or ViewControllerRudivoze, "
                       "not %s\n",
                       shown(*v).c_str());
          *exitCode = 2;
          return std::nullopt;
        }
        o.openScreen = *v;
      }
      if (a == "--zoom") {
        char* end = nullptr;
        o.zoom = std::strtod(v->c_str(), &end);
        if (*end != '\0' || !std::isfinite(o.zoom) || o.zoom <= 0) {
          std::fprintf(stderr, "morvi: --zoom needs a number above 0, not %s\n", shown(*v).c_str());
          *exitCode = 2;
          return std::nullopt;
        }
      }
    } else {
      std::fprintf(stderr, "morvi: unknown option %s (see --help)\n", shown(a).c_str());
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
  return o;
}

// The user's data folder; nullopt (and why) when the user has no home.
std::optional<std::string> defaultContainer(std::string* why) {
  auto dataHome = os::UserFolders::dataHome(why);
  if (!dataHome) return std::nullopt;
  return *dataHome + "/morvi";
}

// The errno a FileManager error carries, for the system's reason.
int errnoOf(const os::ErrorPtr& error) {
  if (!error) return EIO;
  auto it = error->userInfo.find(os::kPOSIXErrorCodeKey);
  return it != error->userInfo.end() ? static_cast<int>(it->second.asInt64()) : EIO;
}

// The bundle holds the app's description and its screens' interface files.
bool bundleIsComplete(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  return fs::is_regular_file(fs::path(dir) / "Info.plist", ec) &&
         fs::is_directory(fs::path(dir) / "interfaces", ec);
}

// The names earlier runs made the write check's file under, in each folder
// of the container.
constexpr const char* kWriteCheck = ".morvi-write-check";
constexpr int kWriteCheckNames = 8;

// What stands at the write check's former names: a file an earlier run left
// there (a regular file of one link, from a run cut short) is removed; anything
// else (a link, a FIFO, a file with a second name) is named in one line and
// left as it is. Neither is ever followed, emptied nor waited on.
// The same for a named probe a check cut short left (".morvi-write-check."
// and a random tail: where the file system makes no file without a name).
void sayWhatStandsAtTheWriteCheck(int folder, const std::string& folderPath) {
  std::vector<std::string> names;
  for (int n = 1; n <= kWriteCheckNames; ++n) {
    names.push_back(std::string(kWriteCheck) + (n == 1 ? "" : "-" + std::to_string(n)));
  }
  os::ErrorPtr listError;
  if (auto held = os::HeldFolder::adopt(folder, folderPath, &listError)) {
    const std::string probe = std::string(kWriteCheck) + ".";
    const auto entries = held->list();
    if (entries.isHere()) {
      for (const auto& entry : *entries) {
        if (entry.name.size() > probe.size() && entry.name.compare(0, probe.size(), probe) == 0) {
          names.push_back(entry.name);
        }
      }
    } else {
      // A listing that failed finds no probe: those a check cut short left
      // stay for a later start, and that is said.
      std::fprintf(
          stderr,
          "morvi: cannot look for what an earlier write check left in %s: %s; it is "
          "left as it is\n",
          shown(folderPath).c_str(),
          entries.code() != 0 ? std::strerror(entries.code()) : shown(entries.reason()).c_str());
      std::fflush(stderr);
    }
  }
  for (const std::string& name : names) {
    const std::string path = folderPath + "/" + name;
    // Nothing there, or a look that failed: no probe is taken away now.
    if (!os::lookAt(folder, name, path).isHere()) continue;
    os::ErrorPtr error;
    std::string movedTo;
    if (os::removeOwnFileAt(folder, name, path, os::NotOursThere::Leave, &movedTo, &error)) {
      continue;
    }
    const std::string kind = os::fileKind(error);
    if (kind.empty()) continue;  // gone meanwhile, or not removable: the check says
    if (!movedTo.empty()) {
      std::fprintf(stderr, "morvi: %s\n", os::movedAsideLine(path, kind, movedTo).c_str());
    } else {
      std::fprintf(stderr,
                   "morvi: the write check's file %s is %s, not a file of the app's own; it is "
                   "left as it is\n",
                   shown(path).c_str(), kind.c_str());
    }
    std::fflush(stderr);
  }
}

// Whether the open folder `folder` takes a new file, as the held folder
// checks it (HeldFolder::newFileCheck): no entry of the folder is ever in
// the way. Answers 0 or the system's reason.
int writeCheck(int folder, const std::string& folderPath) {
  sayWhatStandsAtTheWriteCheck(folder, folderPath);
  os::ErrorPtr error;
  const auto held = os::HeldFolder::adopt(folder, folderPath, &error);
  if (!held) return errnoOf(error);
  return held->newFileCheck(kWriteCheck);
}

// How many times a folder of the container taken away while it was checked
// is looked at again.
constexpr int kFolderLooks = 8;

// Every folder of the container the app writes to can be made and written
// in, so that nothing the user does is silently lost. The folders are made
// and entered as the container makes them (os::Container::openFolder): no
// link is followed, and a link in a folder's place is moved aside.
bool containerIsUsable(const std::string& root, bool withKeychain) {
  std::vector<std::string> folders{"Documents",
                                   "Library",
                                   "Library/Preferences",
                                   "Library/Caches",
                                   "Library/Application Support",
                                   "tmp"};
  if (withKeychain) folders.push_back("Keychain");
  for (const auto& folder : folders) {
    std::string why;
    // A folder taken away while it was checked (another one renamed over
    // the one just made, say) is looked at again: what now stands at its
    // place is claimed and checked, a few rounds at most.
    for (int round = 0; round < kFolderLooks; ++round) {
      const auto opened = os::Container::openFolder(folder);
      why.clear();
      if (!opened.isHere()) {
        // A file in a folder's place is "Not a directory"; a link that could
        // not be moved aside, or a FIFO, is named with what it is.
        const std::string kind = opened.kind();
        why = kind.empty() || kind == "a file" ? std::strerror(errnoOf(opened.error()))
                                               : opened.reason();
        break;
      }
      const int checkError = writeCheck(opened->fd(), root + "/" + folder);
      if (checkError != 0) why = std::strerror(checkError);
      if (checkError != ENOENT) break;
    }
    if (!why.empty()) {
      std::fprintf(stderr, "morvi: cannot keep the app's data in %s: %s: %s\n", shown(root).c_str(),
                   folder.c_str(), shown(why).c_str());
      return false;
    }
  }
  return true;
}

// The lock file in the data folder; its text is the holder's pid, for a
// person who looks.
constexpr const char* kLockFile = "morvi.lock";

// Takes the write lock on the lock file `fd`; a copy that holds it already
// is named in one line.
bool holdLock(int fd, const std::string& root, const std::string& path) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // The holder may end between a refused lock and the question who holds
  // it: then the lock is tried again.
  for (int attempt = 0;; attempt++) {
    if (os::sys::lock(fd, F_SETLK, &lock) == 0) return true;
    int error = errno;
    if (error == EACCES || error == EAGAIN) {
      struct flock holder = lock;
      if (::fcntl(fd, F_GETLK, &holder) == 0) {
        if (holder.l_type == F_UNLCK && attempt < 100) continue;
        if (holder.l_type != F_UNLCK) {
          std::fprintf(stderr,
                       "morvi: the data folder %s is in use by another copy of the app "
                       "(pid %ld); one copy at a time may use it\n",
                       shown(root).c_str(), static_cast<long>(holder.l_pid));
          return false;
        }
      } else {
        error = errno;
      }
    }
    std::fprintf(stderr, "morvi: cannot lock the data folder %s: %s: %s\n", shown(root).c_str(),
                 shown(path).c_str(), std::strerror(error));
    return false;
  }
}

// Something other than a file of the app's own stands where the lock file
// goes (a link, a FIFO, a file linked under another name): it is moved
// aside, as it is, and the app makes its own lock file there. Copies
// starting together take turns at this (an flock on the data folder, tried
// every 0.1 s for 30 s) and look again before they move anything, so none
// moves aside a lock file another copy has just made. Answers the lock file,
// or says in one line why there is none.
std::optional<os::OwnFile> replaceStrangeLockFile(const std::string& root,
                                                  const std::string& path) {
  const int folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    std::fprintf(stderr, "morvi: cannot lock the data folder %s: %s\n", shown(root).c_str(),
                 std::strerror(errno));
    return std::nullopt;
  }
  // Let go when this returns: by then the lock file is held (or not made).
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{folder};
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (os::sys::flock(folder, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error != EWOULDBLOCK || std::chrono::steady_clock::now() >= giveUp) {
      std::fprintf(stderr, "morvi: cannot lock the data folder %s: %s\n", shown(root).c_str(),
                   std::strerror(error));
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto file = os::OwnFile::open(path, os::OwnFile::Access::Create);
  if (file.isHere()) {
    // Another copy made it meanwhile.
    if (!holdLock(file->fd(), root, path)) return std::nullopt;
    return std::move(file).value();
  }
  os::ErrorPtr error = file.error();
  const std::string kind = file.kind();
  if (kind.empty()) {
    std::fprintf(stderr, "morvi: cannot lock the data folder %s: %s: %s\n", shown(root).c_str(),
                 shown(path).c_str(), std::strerror(errnoOf(error)));
    return std::nullopt;
  }
  auto aside = os::moveAside(path, &error);
  if (!aside) {
    std::fprintf(stderr,
                 "morvi: cannot lock the data folder %s: the lock file %s is %s, not a file of "
                 "the app's own, and cannot be moved aside: %s\n",
                 shown(root).c_str(), shown(path).c_str(), kind.c_str(),
                 std::strerror(errnoOf(error)));
    return std::nullopt;
  }
  std::fprintf(stderr,
               "morvi: the lock file %s was %s, not a file of the app's own; it is moved aside, "
               "as it was, to %s\n",
               shown(path).c_str(), kind.c_str(), shown(*aside).c_str());
  file = os::OwnFile::open(path, os::OwnFile::Access::Create);
  if (!file.isHere()) {
    const std::string again = file.kind();
    std::fprintf(stderr, "morvi: cannot lock the data folder %s: %s: %s\n", shown(root).c_str(),
                 shown(path).c_str(),
                 again.empty() ? std::strerror(errnoOf(file.error())) : again.c_str());
    return std::nullopt;
  }
  // The folder stays locked until this lock is taken: a copy that waited
  // for the folder finds the lock file held.
  if (!holdLock(file->fd(), root, path)) return std::nullopt;
  return std::move(file).value();
}

// The data folder is this process's alone while it runs, as a desktop
// program holds its profile: a write lock (fcntl) on the lock file, held
// until the process ends, however it ends (the system lets it go, so a
// killed copy leaves no stale lock). A second copy on the same folder says
// which process holds it and stops before it reads or writes anything
// there. The descriptor is kept open for the process's life and is not
// handed to programs it starts. The lock file is only ever a file of the
// app's own (see replaceStrangeLockFile): nothing outside the folder is
// opened, emptied or written through it.
bool holdContainer(const std::string& root) {
  const std::string path = root + "/" + kLockFile;
  auto opened = os::OwnFile::open(path, os::OwnFile::Access::Create);
  std::optional<os::OwnFile> file;
  if (opened.isNotOurs()) {
    file = replaceStrangeLockFile(root, path);
    if (!file) return false;
  } else if (!opened.isHere()) {
    std::fprintf(stderr, "morvi: cannot lock the data folder %s: %s: %s\n", shown(root).c_str(),
                 shown(path).c_str(), std::strerror(errnoOf(opened.error())));
    return false;
  } else {
    file = std::move(opened).value();
    if (!holdLock(file->fd(), root, path)) return false;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (os::sys::ftruncate(file->fd(), 0) != 0 ||
      os::sys::pwrite(file->fd(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    std::fprintf(stderr, "morvi: cannot write the lock file %s: %s\n", shown(path).c_str(),
                 std::strerror(errno));
    return false;
  }
  // Held until the process ends.
  file->release();
  return true;
}

bool prepare(const Options& o) {
  std::error_code ec;
  if (!std::filesystem::is_directory(o.resources, ec) || !bundleIsComplete(o.resources)) {
    std::fprintf(stderr, "morvi: no app bundle at %s (see --resources)\n",
                 shown(o.resources).c_str());
    return false;
  }
  os::Bundle::setMainBundlePath(o.resources);
  std::string root = o.container;
  if (root.empty()) {
    std::string why;
    auto folder = defaultContainer(&why);
    if (!folder) {
      std::fprintf(stderr, "morvi: no folder for the app's data: %s (give one with --container)\n",
                   why.c_str());
      return false;
    }
    root = *folder;
  }
  // The folders the app makes for itself are the user's alone.
  if (os::ErrorPtr error; !os::FileManager::createPrivateDirectories(root, &error)) {
    std::fprintf(stderr, "morvi: cannot make the data folder %s: %s\n", shown(root).c_str(),
                 std::strerror(errnoOf(error)));
    return false;
  }
  if (!holdContainer(root)) return false;
  os::Container::setRoot(root);
  if (!containerIsUsable(root, !o.container.empty())) return false;
  // An explicit data folder holds the whole phone, the disarm PIN included.
  if (!o.container.empty()) os::security::Keychain::setStoreDirectory(root + "/Keychain");
  os::outside::MFMailComposeViewController::setCanSendMail(o.canSendMail);
  // The platform's classes that libraries look up by name (the crash
  // reporter's alerts, font tables and orientation values).
  os::ui::UIApplication::registerRuntimeClasses();
  os::ui::UIAlertView::registerRuntimeClasses();
  os::ui::CGFont::registerRuntimeClasses();
  os::device::UIDevice::registerRuntimeClasses();
  // Nothing leaves the machine: web addresses the app opens are printed.
  os::ui::UIApplication::sharedApplication()->setOpenURLHandler([](const std::string& url) {
    if (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) {
      std::printf("morvi: the app opens %s\n", shown(url).c_str());
      std::fflush(stdout);
    }
    return true;
  });
  return true;
}

// The motion file is read before the app launches, so a bad one is the
// first and only thing the program says.
bool loadMotion(const std::string& path, std::optional<os::device::MotionRecording>* recording) {
  if (path.empty()) return true;
  os::ErrorPtr error;
  *recording = os::device::MotionRecording::readCSV(path, &error);
  if (!*recording) {
    std::fprintf(stderr, "morvi: cannot read the motion file %s: %s\n", shown(path).c_str(),
                 error ? shown(error->localizedDescription()).c_str() : "unknown error");
    return false;
  }
  return true;
}

void playMotion(std::optional<os::device::MotionRecording> recording) {
  if (recording) os::device::MotionSampleSource::shared().play(std::move(*recording));
}

// An end that waits for unfinished work says so, in one line: what it waits
// for and for how long at most. Work that it comes to wait for later (the
// deletion an upload's answer leads to, say) gets a line of its own, with
// the time that is left.
class EndWaitNotice {
 public:
  explicit EndWaitNotice(double bound) : bound_(bound), start_(std::chrono::steady_clock::now()) {}

  // Says what is new among the activities; answers whether none is left.
  bool check() {
    auto reasons = os::ProcessActivities::activeReasons();
    if (reasons.empty()) return true;
    std::sort(reasons.begin(), reasons.end());
    reasons.erase(std::unique(reasons.begin(), reasons.end()), reasons.end());
    std::string what;
    for (const auto& reason : reasons) {
      if (std::find(said_.begin(), said_.end(), reason) != said_.end()) continue;
      said_.push_back(reason);
      if (!what.empty()) what += "; ";
      what += reason;
    }
    if (what.empty()) return false;
    const double spent =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double left = std::max(0.0, std::ceil(bound_ - spent));
    std::fprintf(stderr, "morvi: the end of the run waits at most %g s for %s\n", left,
                 shown(what).c_str());
    std::fflush(stderr);
    return false;
  }

 private:
  double bound_;
  std::chrono::steady_clock::time_point start_;
  std::vector<std::string> said_;
};

int runHeadless(const Options& o) {
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  os::dispatch::VirtualTime time;
  if (!prepare(o)) return 1;
  app::HeadlessClock::resume(time);
  std::optional<os::device::MotionRecording> motion;
  if (!loadMotion(o.motion, &motion)) return 1;
  std::string scriptText;
  if (!app::ScriptRunner::readFile(o.script, &scriptText, std::cerr)) {
    std::fprintf(stderr, "morvi: %s failed\n", shown(o.script).c_str());
    return 1;
  }
  auto delegate = std::make_shared<app::AppDelegate>();
  if (!o.openScreen.empty()) delegate->setScreenToOpen(o.openScreen);
  auto application = os::ui::UIApplication::sharedApplication();
  application->launch(delegate);
  playMotion(std::move(motion));
  app::ScriptRunner runner(delegate->window(), &time, std::cout, std::cerr);
  const bool ok = runner.run(scriptText);
  // The run ends in order: the work the app asked not to have cut short
  // (an upload the service may already have counted, say) finishes first,
  // the virtual clock following real time as in a pause.
  // The work waited for hears of the wait (a store it tries again later is
  // tried within a second from now on).
  EndWaitNotice notice(kEndWorkSeconds);
  os::ProcessActivities::beginEndWait();
  runner.pauseUntil([&notice] { return notice.check(); }, kEndWorkSeconds);
  os::ProcessActivities::endEndWait();
  app::HeadlessClock::save();
  if (!ok) std::fprintf(stderr, "morvi: %s failed\n", shown(o.script).c_str());
  return ok ? 0 : 1;
}

void sayNoDisplay(const std::string& why) {
  std::fprintf(stderr,
               "morvi: no display for the simulator window (%s); run it headless instead: "
               "morvi --headless --script FILE\n",
               shown(why).c_str());
}

int runWindow(const Options& o) {
  // Before the app starts (and says anything): no display, one line.
  if (std::string why; !os::ui::Simulator::displayAvailable(&why)) {
    sayNoDisplay(why);
    os::dispatch::exitProcess(1);
  }
  if (!prepare(o)) return 1;
  std::optional<os::device::MotionRecording> motion;
  if (!loadMotion(o.motion, &motion)) return 1;
  auto delegate = std::make_shared<app::AppDelegate>();
  if (!o.openScreen.empty()) delegate->setScreenToOpen(o.openScreen);
  auto application = os::ui::UIApplication::sharedApplication();
  application->launch(delegate);
  os::ui::Simulator::Options options;
  options.zoom = o.zoom;
  os::ui::Simulator simulator(delegate->window(), options);
  std::string error;
  if (!simulator.open(&error)) {
    sayNoDisplay(error);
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
  playMotion(std::move(motion));
  simulator.run();
  // The window closed (or Escape): the app ends as the phone ends it. It
  // hears that it will terminate, and the work it asked not to have cut
  // short (such as recording that event) gets a moment before the end.
  application->terminate();
  EndWaitNotice(kTerminateSeconds).check();
  os::ProcessActivities::waitUntilNoneActive(kTerminateSeconds);
  os::dispatch::exitProcess(0);
}

}  // namespace

// Every way out of the program goes through os::dispatch::exitProcess: threads
// that are never joined may still be running, so no static is destroyed.
int main(int argc, char** argv) {
  // A file-size limit (ulimit -f) makes a write that passes it fail with
  // "File too large", which every component takes as a full disk, instead
  // of ending the process in the middle of its work.
  ::signal(SIGXFSZ, SIG_IGN);
  // First, before any thread starts: Ctrl-C and SIGTERM end the program
  // through its way out (status 130, 143), even when it was started with
  // them ignored, as a non-interactive shell starts background jobs.
  os::dispatch::exitOnSignals();
  int exitCode = 0;
  auto options = parse(argc, argv, &exitCode);
  if (!options) os::dispatch::exitProcess(exitCode);
  try {
    os::dispatch::exitProcess(options->headless ? runHeadless(*options) : runWindow(*options));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "morvi: %s\n", shown(e.what()).c_str());
    os::dispatch::exitProcess(1);
  }
}
