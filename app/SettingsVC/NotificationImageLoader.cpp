/*
 * Downloads a picture by URL under size and time limits. An address is checked first, then fetched
 * on one shared session, and the outcome, image or nullptr, goes through a single finish step that
 * hops to the main queue.
 */
#include "app/SettingsVC/NotificationImageLoader.h"

#include <memory>

#include "os/dispatch/Dispatch.h"
#include "os/foundation/URLComponents.h"
#include "os/net/URLSession.h"

namespace app {

namespace {
std::shared_ptr<os::net::URLSession> imageSession() {
  // Made on first use and deliberately never freed, so no destructor runs for it at program exit.
  static auto* session = [] {
    auto config = os::net::URLSessionConfiguration::defaultSessionConfiguration();
    config.maxResponseBytes = kMaxImageBytes;
    config.timeoutIntervalForRequest = kImageTimeout;
    config.timeoutIntervalForResource = kImageTotalTimeout;
    return new std::shared_ptr<os::net::URLSession>(
        os::net::URLSession::sessionWithConfiguration(config));
  }();
  return *session;
}
}  // namespace

bool isWebAddress(const std::string& url) {
  auto components = os::URLComponents::parse(url);
  if (!components || (components->scheme != "http" && components->scheme != "https")) return false;
  if (!components->hasAuthority || components->host.empty()) return false;
  return (components->user + components->host).find_first_of(" \t\r\n") == std::string::npos;
}

void loadNotificationImage(const std::string& url, std::function<void(os::ui::UIImagePtr)> done) {
  // Even a refused address is answered through the queue, so done never runs inside the call to
  // loadNotificationImage.
  auto finish = [done](os::ui::UIImagePtr image) {
    os::dispatch::asyncMain([done, image] { done(image); });
  };
  if (!isWebAddress(url)) {
    finish(nullptr);
    return;
  }
  auto task = imageSession()->dataTaskWithURL(
      url, [finish](std::string data, os::net::HTTPURLResponsePtr response, os::ErrorPtr error) {
        os::ui::UIImagePtr image;
        if (!error && response && !data.empty()) {
          image = os::ui::UIImage::imageWithData(os::Data(data.begin(), data.end()));
          // An image that decodes to nothing counts as a failure, so done gets either nullptr or a
          // picture with content.
          if (image && image->isEmpty()) image = nullptr;
        }
        finish(image);
      });
  task->resume();
}

}  // namespace app
