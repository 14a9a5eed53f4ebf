/*
 * Splits an event whose parameters hold arrays into a main event and one child event per array
 * element, and reports rejected input as "_err" events. APMEventsWithExtraParams drives the split:
 * it has the keys checked and sorted, builds the children of each array, then completes the main
 * event with their total. One errorParameters map is passed through these steps, so problems met
 * on the way end up as parameters of the main event. The separate error loggers build their own
 * parameters and hand them to the installed engine, or do nothing when there is none.
 */
#include "measurement/store/APMErrorEvents.h"

#include <algorithm>

#include "measurement/runtime/APMDataUtil.h"
#include "measurement/runtime/APMMonitor.h"
#include "measurement/store/APMEngineOperations.h"
#include "measurement/store/APMNameTables.h"

namespace {

constexpr const char* kErrorEventsErrorEventName = "_err";
constexpr const char* kErrorEventsErrorOrigin = "auto";
constexpr int64_t kErrorEventsMaxChildEvents = 1000;
constexpr int64_t kErrorEventsKeyErrorLength = 40;

void errorEventsLogLine(int level, int64_t code, std::string_view message,
                        const APMMonitorContexts& contexts = {}) {
  APMMonitor::shared()->logWithLevel(level, code, message, contexts);
}

void errorEventsLogErrorEventWithParameters(const APMParameters& parameters) {
  if (auto engine = APMEngineOperations::shared()) {
    engine->logInternalEventWithOrigin(kErrorEventsErrorOrigin, kErrorEventsErrorEventName,
                                       APMObjectMapFromParameters(parameters));
  }
}

// An object that carries an APMValue is accepted without looking further. A plain boolean counts
// as a number here.
bool errorEventsIsNumberOrString(const APMObject& object) {
  if (object.apmValue) return true;
  return object.value.isNumber() || object.value.isBool() || object.value.isString();
}

// The apmValue test keeps this apart from errorEventsIsNumberOrString, so no object passes both,
// and an accepted one has its array in object.value.
bool errorEventsIsArray(const APMObject& object) {
  return !object.apmValue && object.value.isArray();
}

// The rank of a character in en_US collation at the primary level:
// punctuation and symbols, then digits, then letters (case folded), then
// everything beyond ASCII by code point. Parameter names are made of these.
uint32_t errorEventsPrimaryRank(unsigned char c) {
  if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
  if (c >= 'a' && c <= 'z') return 0x300 + c;
  if (c >= '0' && c <= '9') return 0x200 + c;
  if (c < 0x80) return 0x100 + c;
  return 0x400 + c;
}

// Locale-aware order of en_US for the characters parameter names use:
// compared case-insensitively first, lower case before upper case on a tie.
bool errorEventsCollatesBefore(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    uint32_t ra = errorEventsPrimaryRank(static_cast<unsigned char>(a[i]));
    uint32_t rb = errorEventsPrimaryRank(static_cast<unsigned char>(b[i]));
    if (ra != rb) return ra < rb;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  for (size_t i = 0; i < n; ++i) {
    auto ca = static_cast<unsigned char>(a[i]);
    auto cb = static_cast<unsigned char>(b[i]);
    if (ca != cb) {
      bool lowerA = ca >= 'a' && ca <= 'z';
      bool lowerB = cb >= 'a' && cb <= 'z';
      if (lowerA != lowerB) return lowerA;
      return ca < cb;
    }
  }
  // Equal strings must answer false, since std::stable_sort needs a strict ordering.
  return false;
}

APMObjectMap errorEventsObjectMapFromDictionary(const os::Dictionary& dictionary) {
  APMObjectMap map;
  for (const auto& [key, value] : dictionary) map.emplace(key, APMObject(value));
  return map;
}

std::string errorEventsMapDescription(const APMObjectMap& map) {
  std::string out = "{";
  for (const auto& [key, value] : map) {
    if (out.size() > 1) out += ", ";
    out += key + ": " + value.description();
  }
  return out + "}";
}

}  // namespace

const std::map<int64_t, std::string>& APMErrorCodeNames() {
  // Code 6 also stands for an invalid user property origin; the name of the
  // more common case is shown.
  static const auto* names = new std::map<int64_t, std::string>{
      {0, "NoError"},
      {1, "InvalidVIZAppID"},
      {2, "InvalidEventName"},
      {3, "InvalidParameterName"},
      {4, "InvalidParameterValue"},
      {5, "ParameterLimitReached"},
      {6, "InvalidUserPropertyName"},
      {7, "UserPropertyValueTooLong"},
      {8, "EventLimitReached"},
      {9, "UserPropertyLimitReached"},
      {10, "ConversionEventLimitReached"},
      {11, "EventIsBlacklisted"},
      {12, "UserPropertyIsBlacklisted"},
      {13, "EventNameIsReserved"},
      {14, "ParameterNameIsReserved"},
      {15, "UserPropertyNameIsReserved"},
      {16, "PublicEventLimitReached"},
      {17, "TooManyExtraParamEvents"},
      {18, "ValueIsNotNumeric"},
      {19, "CurrencyCodeIsMissingOrInvalid"},
  };
  return *names;
}

void APMLogErrorEvent(int64_t code) {
  // Code 0 stands for no error, so callers can pass a check's result straight on.
  if (code == 0) return;
  APMParameters parameters;
  APMSetErrorCodeIfAbsent(parameters, code);
  errorEventsLogErrorEventWithParameters(parameters);
}

void APMLogErrorEventWithValue(int64_t code, const APMObject& name, int64_t maxLength,
                               const APMObject& value) {
  if (code == 0) return;
  APMParameters parameters;
  APMSetErrorCodeIfAbsent(parameters, code);
  int64_t valueLength =
      value.isString() ? static_cast<int64_t>(apm_UTF32Length(*value.value.getString())) : 0;
  // The value is handed over only for codes 7 and 4, or when it is a string longer than maxLength.
  // With code 2 and a limit of 40, a string of 41 characters is passed and one of 40 is not. Other
  // types count as length 0.
  bool giveLength = !value.isNil() && (code == 7 || code == 4 || valueLength > maxLength);
  APMAddErrorValueParameters(parameters, name, maxLength, giveLength ? &value : nullptr);
  errorEventsLogErrorEventWithParameters(parameters);
}

bool APMIsErrorEvent(const APMEvent& event) {
  if (event.name().empty()) {
    errorEventsLogLine(1, 18004, "Unable to check the event name. Name is empty");
    return false;
  }
  return event.name() == kErrorEventsErrorEventName;
}

bool APMIsAppActive() {
  auto engine = APMEngineOperations::shared();
  return engine && engine->isAppActive();
}

bool APMParametersContainArray(const APMObjectMap& parameters) {
  return std::any_of(parameters.begin(), parameters.end(),
                     [](const auto& entry) { return errorEventsIsArray(entry.second); });
}

// Gives nullopt for an empty map, but an empty vector when there were keys and all were rejected.
// Problems are added to errorParameters and do not stop the loop.
std::optional<std::vector<std::string>> APMValidParameterKeys(const APMObjectMap& parameters,
                                                              bool isPublic,
                                                              APMParameters& errorParameters) {
  if (parameters.empty()) return std::nullopt;
  std::vector<std::string> keys;
  for (const auto& entry : parameters) keys.push_back(entry.first);
  // This order decides in which sequence errors are recorded and, later, in which sequence the
  // child events follow the main event.
  std::stable_sort(keys.begin(), keys.end(), errorEventsCollatesBefore);
  std::vector<std::string> valid;
  for (const auto& key : keys) {
    if (!APMEvent::isValidParameterKey(APMObject(key), isPublic, errorParameters)) continue;
    const APMObject& value = parameters.find(key)->second;
    if (!errorEventsIsNumberOrString(value) && !errorEventsIsArray(value)) {
      errorEventsLogLine(
          1, 18005,
          "Invalid event parameter. Parameter must be a number, string or array. Param key, "
          "param value",
          {APMParameterNameDescription(key), value.description()});
      APMAddErrorParameters(errorParameters, 4, APMObject(key), kErrorEventsKeyErrorLength,
                            nullptr);
    }
    valid.push_back(key);
  }
  return valid;
}

// Builds one "_ep" event per non-empty dictionary in the array. Nullopt means that the group gives
// no children, and a vector may hold fewer children than the array has elements.
std::optional<APMEvents> APMChildEventsForArrayParameter(
    const os::Array& array, const std::string& origin, bool isPublic, const std::string& mainName,
    const std::optional<std::string>& groupName, int64_t eventID, APMParameters& errorParameters,
    double timestamp) {
  if (mainName.empty()) {
    errorEventsLogLine(1, 18006, "Cannot create child events. Main event name cannot be nil");
    return std::nullopt;
  }
  if (!groupName) {
    errorEventsLogLine(1, 18007, "Cannot create child events. Event's group name cannot be nil");
    return std::nullopt;
  }
  // An empty array is not an error, so nothing is logged or recorded.
  if (array.empty()) return std::nullopt;
  const APMObject group(*groupName);
  // The limit applies to the whole array before any child is built: 1000 elements are accepted,
  // while 1001 drop the group with code 17 and the main event goes on without it.
  if (static_cast<int64_t>(array.size()) > kErrorEventsMaxChildEvents) {
    errorEventsLogLine(
        1, 18008,
        "Event has too many extra param events. Dropping all of extra param events. Event "
        "name",
        {APMEventNameDescription(mainName)});
    APMAddErrorParameters(errorParameters, 17, group, kErrorEventsKeyErrorLength, nullptr);
    return std::nullopt;
  }
  auto groupFailed = [&] {
    errorEventsLogLine(
        1, 18010, "Couldn't create extra param event. Original event name, param key, param value",
        {APMEventNameDescription(mainName), APMParameterNameDescription(*groupName),
         os::Value(array).description()});
    APMAddErrorParameters(errorParameters, 4, group, kErrorEventsKeyErrorLength, nullptr);
  };
  APMEvents children;
  int64_t index = 0;
  for (const os::Value& element : array) {
    const os::Dictionary* dictionary = element.getDictionary();
    if (dictionary == nullptr) {
      errorEventsLogLine(1, 18009,
                         "Invalid extra param structure. Must be a dictionary. Parameters",
                         {element.description()});
      APMAddErrorParameters(errorParameters, 4, group, kErrorEventsKeyErrorLength, nullptr);
      // An element that is not a dictionary ends the loop but keeps the children before it, so two
      // dictionaries followed by a number still give two children. A dictionary that fails to
      // normalise drops the whole group instead.
      return children;
    }
    // An empty dictionary is skipped without advancing the index, so the children's "_i" values
    // stay consecutive: the first and third of three elements get 0 and 1 if the second is empty.
    if (dictionary->empty()) continue;
    auto normalized = APMEvent::normalizedParametersForParameters(
        errorEventsObjectMapFromDictionary(*dictionary), isPublic);
    if (!normalized || normalized->empty()) {
      groupFailed();
      return std::nullopt;
    }
    APMObjectMap childParameters = APMObjectMapFromParameters(*normalized);
    // These keys are set after normalisation, so they replace any of the same name from the caller
    // and do not go through the public name check. "_eid" is the same number the main event gets,
    // which ties the two together.
    childParameters["_eid"] = APMObject(APMValue::initWithInt64(eventID));
    childParameters["_gn"] = APMObject(*groupName);
    childParameters["_en"] = APMObject(mainName);
    childParameters["_i"] = APMObject(APMValue::initWithInt64(index));
    auto child = APMEvent::initWithOrigin(origin, false, "_ep", timestamp, 0, childParameters);
    if (!child) {
      errorEventsLogLine(
          2, 18011, "Cannot create a child event. Original name, group name",
          {APMEventNameDescription(mainName), APMParameterNameDescription(*groupName)});
      groupFailed();
      return std::nullopt;
    }
    children.push_back(std::move(child));
    ++index;
  }
  return children;
}

std::shared_ptr<APMEvent> APMMainEventWithChildCounts(const std::shared_ptr<APMEvent>& event,
                                                      int64_t eventID,
                                                      const std::map<std::string, int64_t>& counts,
                                                      const APMParameters& errorParameters) {
  if (!event) return nullptr;
  APMParameters parameters = event->parameters();
  // An event without parameters gets no child totals, only the error parameters.
  if (!parameters.empty()) {
    int64_t total = 0;
    for (const auto& [key, count] : counts) total += count;
    // "_epc" is the sum over all arrays, so groups of 2 and 3 children give 5. Without children
    // neither key is added.
    if (total >= 1) {
      parameters["_epc"] = APMValue::initWithInt64(total);
      parameters["_eid"] = APMValue::initWithInt64(eventID);
    }
  }
  // Added last, so an error parameter wins over an event parameter of the same name.
  for (const auto& [key, value] : errorParameters) parameters[key] = value;
  return event->copyWithParameters(APMObjectMapFromParameters(parameters));
}

// The result has the main event first and its children after it. For an "items" array of two
// dictionaries that gives three events: the main one with items = 2 and "_epc" = 2, and two
// children with "_ll" = 2.
std::optional<APMEvents> APMEventsWithExtraParams(int64_t eventID, const std::string& name,
                                                  const std::string& origin,
                                                  const APMObjectMap& parameters, bool isPublic,
                                                  double timestamp) {
  APMParameters errorParameters;
  auto keys = APMValidParameterKeys(parameters, isPublic, errorParameters);
  auto placeholder =
      APMEvent::initWithOrigin(kErrorEventsErrorOrigin, false, "dummy_event", timestamp, 0, {});
  if (!placeholder) {
    errorEventsLogLine(2, 18012, "Cannot create dummy main event!");
    return std::nullopt;
  }
  // The placeholder holds the first slot, because the main event can be built only when all
  // children are counted and all errors collected.
  APMEvents events{placeholder};
  APMObjectMap mainParameters;
  std::map<std::string, int64_t> counts;
  for (const auto& key : keys.value_or(std::vector<std::string>{})) {
    const APMObject& value = parameters.find(key)->second;
    if (errorEventsIsNumberOrString(value)) {
      mainParameters[key] = value;
      continue;
    }
    // APMValidParameterKeys keeps a key whose value is neither kind after recording the error, so
    // it has to be passed over here.
    if (!errorEventsIsArray(value)) continue;
    auto children = APMChildEventsForArrayParameter(*value.value.getArray(), origin, isPublic, name,
                                                    key, eventID, errorParameters, timestamp);
    // A group without children leaves its key out of the main event altogether, while any error it
    // recorded still gets there.
    if (!children || children->empty()) continue;
    const auto groupSize = static_cast<int64_t>(children->size());
    for (const auto& child : *children) {
      APMObjectMap childParameters = APMObjectMapFromParameters(child->parameters());
      // The group size is known only once the whole array has been worked through, so each child
      // is copied to add it.
      childParameters["_ll"] = APMObject(APMValue::initWithInt64(groupSize));
      events.push_back(child->copyWithParameters(childParameters));
    }
    // The main event carries the number of children in place of the array.
    mainParameters[key] = APMObject(APMValue::initWithInt64(groupSize));
    counts[key] = groupSize;
  }
  auto main = APMMainEventWithChildCounts(
      APMEvent::initWithOrigin(origin, isPublic, name, timestamp, 0, mainParameters), eventID,
      counts, errorParameters);
  // A main event that could not be created comes back as null through APMMainEventWithChildCounts.
  // The children are then given up too, so they are not returned without their main event.
  if (!main) {
    errorEventsLogLine(
        1, 18013, "Main event is nil. Origin, name, params",
        {origin, APMEventNameDescription(name), errorEventsMapDescription(mainParameters)});
    return std::nullopt;
  }
  events.front() = std::move(main);
  return events;
}

// Only the presence of a key counts, whatever its value; one of the three is enough.
bool APMParametersHaveScreen(const APMObjectMap& parameters) {
  return parameters.count("_si") != 0 || parameters.count("_sc") != 0 ||
         parameters.count("_sn") != 0;
}

// Keys that are absent are left out and not filled with a default, so the result holds between
// none and three entries.
APMObjectMap APMParametersFromScreen(const APMObjectMap& parameters) {
  APMObjectMap screen;
  for (const char* key : {"_sn", "_sc", "_si"}) {
    auto it = parameters.find(key);
    if (it != parameters.end()) screen.emplace(it->first, it->second);
  }
  return screen;
}
