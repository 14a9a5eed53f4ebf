// NotificationImageLoader: fetches the announcement's picture for the
// settings screen. The address comes from the network, so only http and
// https are fetched, the answer may hold at most kMaxImageBytes, and a fetch
// that stalls gives up after kImageTimeout seconds (kImageTotalTimeout in
// all). `done` runs once, on the main queue, with the image, or with nullptr
// when the address is refused, the fetch fails or the data is not an image.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "os/ui/UIImage.h"

namespace app {

inline constexpr size_t kMaxImageBytes = 4 * 1024 * 1024;
inline constexpr double kImageTimeout = 10;
inline constexpr double kImageTotalTimeout = 30;

// Whether a link from the network may be opened or fetched: http or https
// with a host.
bool isWebAddress(const std::string& url);

void loadNotificationImage(const std::string& url, std::function<void(os::ui::UIImagePtr)> done);

}  // namespace app
