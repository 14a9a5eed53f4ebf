#include "app/main/HeadlessClock.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "os/dispatch/Exit.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"

namespace app {

namespace {

constexpr double kFirstStart = 1700000000.0;

double realNow() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The kept time; nothing when the file is absent, NaN when it is unreadable.
std::optional<double> keptTime(const std::string& file) {
  if (!os::FileManager::exists(file)) return std::nullopt;
  auto bytes = os::FileManager::readFile(file);
  if (!bytes) return NAN;
  std::string text(bytes->begin(), bytes->end());
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  while (end && (*end == '\n' || *end == ' ')) ++end;
  if (end == text.c_str() || !end || *end != '\0' || !std::isfinite(seconds) || seconds <= 0) {
    return NAN;
  }
  return seconds;
}

}  // namespace

std::string HeadlessClock::path() {
  return os::FileManager::join(os::Container::library(), "morvi-headless-clock");
}

void HeadlessClock::resume(os::dispatch::VirtualTime& time) {
  const std::string file = path();
  const std::optional<double> kept = keptTime(file);
  double start = kFirstStart;
  if (kept && std::isnan(*kept)) {
    std::fprintf(stderr, "morvi: %s does not hold a time; the clock starts from the real time\n",
                 file.c_str());
    start = realNow();
  } else if (kept) {
    start = *kept + 1;
  }
  time.setWall(start);
  os::dispatch::addEndStep("headless clock", [] { save(); });
}

void HeadlessClock::save() {
  // Once the run's virtual clock is gone (the program ending after its
  // script, which saved already) now() is the real clock: keeping that
  // could move the next launch back in time.
  if (!os::dispatch::VirtualTime::active()) return;
  char text[64];
  std::snprintf(text, sizeof text, "%.6f\n", os::dispatch::now());
  os::FileManager::createDirectories(os::Container::library());
  os::ErrorPtr error;
  if (!os::FileManager::writeAtomically(path(), std::string_view(text), &error)) {
    std::fprintf(stderr, "morvi: cannot keep the clock in %s: %s\n", path().c_str(),
                 error ? error->localizedDescription().c_str() : "unknown error");
  }
}

}  // namespace app
