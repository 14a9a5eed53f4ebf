/*
 * Obtains the device's push token and shares it among callers that ask while none is known. The
 * first such caller opens a wait, which starts both the registration request and a time-out, and
 * later callers join its list. A token, an error or the time-out then ends the wait through one
 * shared routine. A token that arrives with an unknown environment is classified first, from the
 * app's surroundings and its embedded provisioning profile.
 */
#include "auth/FIRAuthAPNSTokenManager.h"

#include <atomic>

#include "auth/FIRAuthGlobalWorkQueue.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/PropertyList.h"
#include "os/rarivu/GULAppEnvironmentUtil.h"
#include "os/ui/UIApplication.h"
#include "platform/core/FIRLogger.h"

namespace {
// 0: not detected yet; 1: sandbox; 2: production.
std::atomic<int> gDetectedEnvironment{0};
}  // namespace

// The time-out tests the member application_, since the parameter is already emptied by the move.
// This relies on application_ being declared before timeout_.
FIRAuthAPNSTokenManager::FIRAuthAPNSTokenManager(std::shared_ptr<os::ui::UIApplication> application)
    : application_(std::move(application)), timeout_(application_ ? 5.0 : 30.0) {}

void FIRAuthAPNSTokenManager::getTokenWithCallback(Callback callback) {
  if (token_) {
    callback(token_, nullptr);
    return;
  }
  // A non-null list means a wait is in progress, so joining it starts no second registration or
  // timer.
  if (pendingCallbacks_) {
    pendingCallbacks_->push_back(std::move(callback));
    return;
  }
  auto wait = std::make_shared<std::vector<Callback>>();
  wait->push_back(std::move(callback));
  pendingCallbacks_ = wait;
  if (auto application = application_) {
    os::dispatch::asyncMain([application] { application->registerForRemoteNotifications(); });
  }
  std::weak_ptr<FIRAuthAPNSTokenManager> weak = weak_from_this();
  // The timer keeps its own reference to the list and compares identity. If this wait has ended
  // and another has begun, the pointers differ and the newer callers are left alone. The weak
  // pointer lets the manager be destroyed meanwhile.
  FIRAuthGlobalWorkQueue()->after(timeout_, [weak, wait] {
    auto self = weak.lock();
    if (self && self->pendingCallbacks_ == wait) self->callBackWithToken(nullptr, nullptr);
  });
}

void FIRAuthAPNSTokenManager::setToken(FIRAuthAPNSTokenPtr token) {
  // Clearing the token leaves callers that are waiting in place.
  if (!token) {
    token_.reset();
    return;
  }
  if (token->type() == FIRAuthAPNSTokenType::Unknown) {
    token = std::make_shared<const FIRAuthAPNSToken>(
        token->data(),
        isProductionApp() ? FIRAuthAPNSTokenType::Prod : FIRAuthAPNSTokenType::Sandbox);
  }
  // Stored before the callbacks run, so one that asks again is answered directly from token_.
  token_ = token;
  callBackWithToken(token_, nullptr);
}

void FIRAuthAPNSTokenManager::cancelWithError(const os::ErrorPtr& error) {
  callBackWithToken(nullptr, error);
}

void FIRAuthAPNSTokenManager::callBackWithToken(const FIRAuthAPNSTokenPtr& token,
                                                const os::ErrorPtr& error) {
  if (!pendingCallbacks_) return;
  // The list is detached before the loop. A callback that calls getTokenWithCallback can then open
  // a new wait without changing the vector being walked.
  auto callbacks = std::move(pendingCallbacks_);
  pendingCallbacks_.reset();
  for (auto& callback : *callbacks) callback(token, error);
}

bool FIRAuthAPNSTokenManager::isProductionApp() {
  int detected = gDetectedEnvironment.load();
  if (detected == 0) {
    // Stored as 1 or 2 so that 0 keeps meaning undetected. Threads racing here may each run the
    // detection.
    detected = detectProductionApp() ? 2 : 1;
    gDetectedEnvironment.store(detected);
  }
  return detected == 2;
}

void FIRAuthAPNSTokenManager::resetProductionAppCacheForTesting() {
  gDetectedEnvironment.store(0);
}

bool FIRAuthAPNSTokenManager::detectProductionApp() {
  if (GULAppEnvironmentUtil::isSimulator()) {
    FIRLogInfo(kFIRLoggerAuth, "I-AUT000006", "Assuming prod APNs token type on simulator.");
    return true;
  }
  if (GULAppEnvironmentUtil::isFromAppStore()) return true;
  std::string path =
      os::FileManager::join(os::Bundle::mainBundle()->bundlePath(), "embedded.mobileprovision");
  if (GULAppEnvironmentUtil::isAppStoreReceiptSandbox() && path.empty()) return true;
  os::ErrorPtr error;
  auto bytes = os::FileManager::readFile(path, &error);
  if (!bytes || bytes->empty()) {
    std::string reason = error ? error->localizedDescription() : std::string("empty file");
    FIRLogInfo(kFIRLoggerAuth, "I-AUT000007", "Error while reading embedded mobileprovision %s",
               reason.c_str());
    // A profile that is missing, unreadable or empty counts as production.
    return true;
  }
  std::string text;
  text.reserve(bytes->size());
  // The profile wraps its plist in binary data. Zero bytes and those from 0x80 up are negative or
  // zero as int8_t and become dots, while ASCII stays searchable: 0x3C remains '<', 0x82 (-126)
  // becomes '.'.
  for (uint8_t b : *bytes) text += static_cast<int8_t>(b) <= 0 ? '.' : static_cast<char>(b);
  if (text.empty()) {
    FIRLogInfo(kFIRLoggerAuth, "I-AUT000008", "Error while reading embedded mobileprovision %s",
               "(null)");
    return true;
  }
  size_t start = text.find("<plist");
  if (start == std::string::npos) return true;
  size_t end = text.find("</plist>", start);
  // The slice stops before the closing tag, which is then appended. For "..<plist>A</plist>.."
  // start is 2 and end is 10, giving the 8 characters "<plist>A" plus the tag. Without a closing
  // tag, the rest of the text is taken.
  std::string plistText =
      text.substr(start, end == std::string::npos ? std::string::npos : end - start) + "</plist>";
  if (plistText.empty()) {
    FIRLogInfo(kFIRLoggerAuth, "I-AUT000009",
               "Couldn't read plist fetched from embedded mobileprovision");
    return true;
  }
  os::ErrorPtr parseError;
  os::Value plist =
      os::PropertyList::read(os::Data(plistText.begin(), plistText.end()), &parseError);
  if (parseError || !plist.isDictionary()) {
    std::string reason = parseError ? parseError->localizedDescription() : "not a dictionary";
    FIRLogInfo(kFIRLoggerAuth, "I-AUT000010", "Error while converting assumed plist to dict %s",
               reason.c_str());
    return true;
  }
  if (plist.find("ProvisionedDevices")) {
    FIRLogInfo(kFIRLoggerAuth, "I-AUT000011",
               "Provisioning profile has specifically provisioned devices, most likely a Dev "
               "profile.");
  }
  const os::Value& environment = plist["Entitlements"]["aps-environment"];
  std::string value = environment.asString();
  FIRLogDebug(kFIRLoggerAuth, "I-AUT000012", "APNS Environment in profile: %s", value.c_str());
  if (value.empty()) {
    FIRLogInfo(kFIRLoggerAuth, "I-AUT000013",
               "No aps-environment set. If testing on a device APNS is not correctly configured. "
               "Please recheck your provisioning profiles.");
    return true;
  }
  // The match is exact and case-sensitive, so any other non-empty value means production.
  return value != "development";
}
