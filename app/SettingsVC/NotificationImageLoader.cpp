#include "app/SettingsVC/NotificationImageLoader.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "os/dispatch/Dispatch.h"
#include "os/net/URLSession.h"

namespace app {

namespace {
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::shared_ptr<os::net::URLSession> imageSession() {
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
  const auto colon = url.find("://");
  if (colon == std::string::npos) return false;
  const std::string scheme = lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  const std::string rest = url.substr(colon + 3);
  const auto hostEnd = rest.find_first_of("/?#");
  const std::string authority = rest.substr(0, hostEnd);
  return !authority.empty() && authority.find_first_of(" \t\r\n") == std::string::npos;
}

void loadNotificationImage(const std::string& url, std::function<void(os::ui::UIImagePtr)> done) {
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
          if (image && image->isEmpty()) image = nullptr;
        }
        finish(image);
      });
  task->resume();
}

}  // namespace app
