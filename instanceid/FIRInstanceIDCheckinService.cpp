/*
 * Runs the check-in exchange: it describes the device and its previous check-in as JSON, posts
 * that to the server and turns the answer into a new preferences object. The request goes either
 * to the URL session or to a test block shared by the whole process, and both report to the same
 * handler, which ends in handleResponse. That handler holds the completion and not the service, so
 * an answer can be processed after the service is gone. The session is guarded by a mutex; once
 * stopFetching has taken it, later check-ins on that service fail at once.
 */
#include "instanceid/FIRInstanceIDCheckinService.h"

#include "instanceid/FIRInstanceIDError.h"
#include "instanceid/FIRInstanceIDLogger.h"
#include "instanceid/FIRInstanceIDUtilities.h"
#include "os/foundation/JSON.h"

namespace {

// Allocated once and never deleted, so it can still be used while other static objects are
// destroyed at exit.
std::mutex& testBlockMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}
// Hold testBlockMutex while using the returned reference.
FIRInstanceIDCheckinTestBlock& testBlock() {
  static FIRInstanceIDCheckinTestBlock* block = new FIRInstanceIDCheckinTestBlock;
  return *block;
}

// The decimal value of the leading digits as a signed 64-bit integer, as the
// platform's 64-bit conversion reads it: text beyond the signed range
// saturates at its ends (the server takes these members as signed numbers).
int64_t integerFromString(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  using u128 = unsigned __int128;
  // The negative range reaches one further than the positive one, so the limit depends on the
  // sign.
  const u128 limit = negative ? u128(INT64_MAX) + 1 : u128(INT64_MAX);
  u128 value = 0;
  // Stops at the first character that is not a digit: "12ab" gives 12 and an empty string gives 0.
  for (; i < s.size() && isdigit(static_cast<unsigned char>(s[i])); ++i) {
    value = value * 10 + unsigned(s[i] - '0');
    // Clamping after each digit keeps the 128-bit product from overflowing however long the text
    // is. For twenty nines, the nineteenth digit already passes the limit and the value stays at
    // INT64_MAX.
    if (value > limit) value = limit;
  }
  // The magnitude of INT64_MIN does not fit in int64_t, so it cannot be produced by negating and
  // is returned directly.
  if (negative) return value == u128(INT64_MAX) + 1 ? INT64_MIN : -int64_t(value);
  return int64_t(value);
}

// The decimal text of an integer member; nullopt for any other kind.
std::optional<std::string> integerText(const os::Value& v) {
  // Both integer kinds are printed directly; going through a double would round IDs above 2^53.
  switch (v.type()) {
    case os::Value::Type::Integer:
      return std::to_string(std::get<int64_t>(v.storage()));
    case os::Value::Type::Unsigned:
      return std::to_string(std::get<uint64_t>(v.storage()));
    default:
      return std::nullopt;
  }
}

}  // namespace

FIRInstanceIDCheckinService::FIRInstanceIDCheckinService() {
  auto configuration = os::net::URLSessionConfiguration::defaultSessionConfiguration();
  configuration.timeoutIntervalForResource = 60;
  // Read once, here: a later change of the settings does not reach a session already made.
  auto settings = FIRInstanceIDCurrentServiceSettings();
  if (!settings.extraCAFile.empty()) configuration.extraCAFile = settings.extraCAFile;
  configuration.maxResponseBytes = settings.maxAnswerBytes;
  session_ = os::net::URLSession::sessionWithConfiguration(configuration);
}

FIRInstanceIDCheckinService::~FIRInstanceIDCheckinService() {
  // The block belongs to the process, so destroying one service clears it for the others as well.
  setCheckinTestBlock(nullptr);
  std::lock_guard lock(mu_);
  // The session is null if stopFetching ran before.
  if (session_) session_->invalidateAndCancel();
}

void FIRInstanceIDCheckinService::setCheckinTestBlock(FIRInstanceIDCheckinTestBlock block) {
  std::lock_guard lock(testBlockMutex());
  testBlock() = std::move(block);
}

void FIRInstanceIDCheckinService::stopFetching() {
  std::shared_ptr<os::net::URLSession> session;
  {
    std::lock_guard lock(mu_);
    // Moved out under the lock but cancelled outside it, so a completion run by the cancelling can
    // call back into the service without waiting on mu_. A second call finds null and does
    // nothing.
    session = std::move(session_);
  }
  if (session) session->invalidateAndCancel();
}

os::Dictionary FIRInstanceIDCheckinService::checkinParametersWithExistingCheckin(
    const FIRInstanceIDCheckinPreferencesPtr& existing) {
  // A first check-in sends 0 for the ID, the secret and the last check-in time. Otherwise the
  // stored decimal text becomes a number again, "123" being sent as 123.
  int64_t deviceID = existing ? integerFromString(existing->deviceID()) : 0;
  int64_t secret = existing ? integerFromString(existing->secretToken()) : 0;
  int64_t lastCheckin = existing ? existing->lastCheckinTimestampMillis() : 0;
  os::Dictionary iosbuild{
      {"model", os::Value(FIRInstanceIDDeviceModel().value_or(""))},
      {"os_version", os::Value("IOS_" + FIRInstanceIDOperatingSystemVersion())}};
  os::Dictionary checkin{{"iosbuild", os::Value(iosbuild)},
                         {"type", os::Value(2u)},
                         {"user_number", os::Value(0)},
                         {"last_checkin_msec", os::Value(lastCheckin)}};
  os::Dictionary parameters{{"checkin", os::Value(checkin)},
                            {"fragment", os::Value(0u)},
                            {"logging_id", os::Value(uint64_t(os::dispatch::random32()))},
                            {"locale", os::Value(FIRInstanceIDCurrentLocale().value_or(""))},
                            {"version", os::Value(2u)},
                            {"digest", os::Value(existing ? existing->digest() : std::string())},
                            {"timezone", os::Value(FIRInstanceIDLocalTimeZoneName())},
                            {"user_serial_number", os::Value(0)},
                            {"id", os::Value(deviceID)},
                            {"security_token", os::Value(secret)}};
  // The parameters contain the device ID and the secret, so the redacted description is logged and
  // not the dictionary itself.
  FIRInstanceIDLoggerDebug(7006, "Checkin parameters: %s",
                           FIRInstanceIDRedactedDescription(os::Value(parameters)).c_str());
  return parameters;
}

void FIRInstanceIDCheckinService::checkinWithExistingCheckin(
    const FIRInstanceIDCheckinPreferencesPtr& existing, FIRInstanceIDCheckinCompletion completion) {
  std::shared_ptr<os::net::URLSession> session;
  {
    std::lock_guard lock(mu_);
    // The copied pointer keeps the session object alive for this call even if stopFetching takes
    // it from the member meanwhile.
    session = session_;
  }
  if (!session) {
    FIRInstanceIDLoggerError(7007, "Inconsistent state: NSURLSession has been invalidated");
    // Here the completion runs before this method returns, so the caller must not hold a lock that
    // the completion needs.
    completion(nullptr, errorWithFIRInstanceIDErrorCode(kFIRInstanceIDErrorCodeMissingDeviceID));
    return;
  }
  os::net::URLRequest request;
  request.url = FIRInstanceIDCheckinServer();
  request.httpMethod = "POST";
  request.setValue("application/json", "content-type");
  request.httpBody = os::JSON::write(os::Value(checkinParametersWithExistingCheckin(existing)));
  FIRInstanceIDURLResponseHandler handler =
      [completion](std::string data, os::net::HTTPURLResponsePtr, os::ErrorPtr error) {
        handleResponse(data, error, completion);
      };
  FIRInstanceIDCheckinTestBlock block;
  {
    std::lock_guard lock(testBlockMutex());
    // Copied so that it runs without the mutex: a block that calls setCheckinTestBlock would
    // otherwise deadlock.
    block = testBlock();
  }
  if (block) {
    FIRInstanceIDLoggerDebug(7005, "Test block set, will not hit the server");
    // The completion runs only if the block calls the handler. The block is not reached after
    // stopFetching, because the session is checked first.
    block(request, handler);
    return;
  }
  session->dataTaskWithRequest(request, handler)->resume();
}

void FIRInstanceIDCheckinService::handleResponse(const std::string& data, os::ErrorPtr error,
                                                 const FIRInstanceIDCheckinCompletion& completion) {
  if (error) {
    FIRInstanceIDLoggerDebug(7000, "Device checkin HTTP fetch error. Error Code: %ld",
                             long(error->code));
    completion(nullptr, error);
    return;
  }
  os::ErrorPtr parseError;
  os::Value answer = os::JSON::parse(data, {}, &parseError);
  if (parseError) {
    FIRInstanceIDLoggerDebug(7001, "Error serializing json object. Error Code: %ld",
                             long(parseError->code));
    completion(nullptr, parseError);
    return;
  }
  // Completes with an error; each `return malformed(...)` also leaves the method, so the
  // completion is not called a second time.
  auto malformed = [&](const char* what) {
    FIRInstanceIDLoggerDebug(7001, "Error serializing json object. Error Code: %ld", 0L);
    completion(nullptr, errorWithFIRInstanceIDErrorCode(
                            kFIRInstanceIDErrorCodeUnknown,
                            {{os::kLocalizedDescriptionKey, os::Value(std::string(what))}}));
  };
  if (!answer.isDictionary()) return malformed("The check-in answer is not an object.");
  std::string deviceID, secret;
  // A missing or null ID leaves the text empty and ends in the invalid-request error below, while
  // one of the wrong kind is reported as malformed.
  if (const os::Value* v = answer.find("android_id"); v && !v->isNull()) {
    auto text = integerText(*v);
    if (!text) return malformed("The device ID of the check-in answer is not an integer.");
    deviceID = *text;
  }
  if (const os::Value* v = answer.find("security_token"); v && !v->isNull()) {
    auto text = integerText(*v);
    if (!text) return malformed("The security token of the check-in answer is not an integer.");
    secret = *text;
  }
  // Only the device ID is required here. Without a security token the completion still gets an
  // object, but its hasCheckinInfo is false.
  if (deviceID.empty()) {
    completion(nullptr, errorWithFIRInstanceIDErrorCode(kFIRInstanceIDErrorCodeInvalidRequest));
    return;
  }
  int64_t timestamp = answer["time_msec"].asInt64(0);
  int64_t now = FIRInstanceIDCurrentTimestampInMilliseconds();
  // A time ahead of the local clock would give a negative age and stretch the validity period.
  // With now at 1000000 and an answer of 1005000, 1000000 is kept instead of an age of -5 seconds.
  if (timestamp > now) {
    std::string date = os::Date{double(timestamp) / 1000.0}.iso8601();
    FIRInstanceIDLoggerDebug(7002, "Invalid last checkin timestamp %s in future.", date.c_str());
    timestamp = now;
  }
  std::string deviceDataVersion = answer["device_data_version_info"].asString();
  std::string digest = answer["digest"].asString();
  // The device ID is half of the check-in credential: masked like the secret.
  FIRInstanceIDLoggerDebug(7003,
                           "Checkin successful with authId: %s, digest: %s, lastCheckinTimestamp: "
                           "%lld",
                           kFIRInstanceIDRedactedMark, digest.c_str(),
                           static_cast<long long>(timestamp));
  std::string versionInfo = answer["version_info"].asString();
  os::Dictionary settings;
  if (const os::Array* list = answer["setting"].getArray()) {
    for (const auto& element : *list) {
      const os::Value* name = element.find("name");
      const os::Value* value = element.find("value");
      // Entries lacking a name or a value are skipped; when a name repeats, the last one wins.
      if (name && value && !name->isNull() && !value->isNull()) {
        // A name that is not a string is used through its description, as the keys are strings.
        settings[name->isString() ? *name->getString() : name->description()] = *value;
      }
    }
  }
  auto preferences = std::make_shared<FIRInstanceIDCheckinPreferences>(deviceID, secret);
  // Uses the same key mapping as loading from the property list, which is also how the settings
  // get in, having no setter.
  preferences->updateWithCheckinPlistContents(
      {{kFIRInstanceIDDigestStringKey, os::Value(digest)},
       {kFIRInstanceIDVersionInfoStringKey, os::Value(versionInfo)},
       {kFIRInstanceIDLastCheckinTimeKey, os::Value(timestamp)},
       {kFIRInstanceIDGServicesDictionaryKey, os::Value(settings)},
       {kFIRInstanceIDDeviceDataVersionKey, os::Value(deviceDataVersion)}});
  // Nothing is persisted here; the completion receives the only result.
  completion(preferences, nullptr);
}
