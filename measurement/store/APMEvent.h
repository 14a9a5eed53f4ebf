// APMEvent: one measurement event: who logged it (origin), its internal
// name, when it happened and when the same event happened before (seconds
// since 1970; 0 for never), and its parameters, each an APMValue under an
// internal parameter name. And the functions that write the error parameters
// ("_err" code, "_ev" offending name or value, "_el" its length) into a
// parameter map, shared with the error events.
//
// What a caller may rely on:
//  - initWithOrigin() validates the origin (an internal name of at most 32,
//    optionally followed by "+gtm") and the name (public rules too for a
//    public event), and answers null for either failing, or for a time whose
//    milliseconds are not finite or do not fit 64 bits (logged, 16007). The
//    parameters are normalised: values converted to APMValues, parameters
//    with bad names or over-long values dropped one by one (the first reason
//    recorded as "_err", "_ev", "_el"), an over-long "_ev" trimmed to 256 code
//    points plus "...", and at most 25 public parameters kept (the
//    alphabetically first; internal ones are never dropped for the limit).
//    "_o" always holds the origin.
//  - The event changes only through the flag setters and
//    addScreenParameters(); copies go through initWithOrigin() again with the
//    internal rules only.
//  - protoEvent() / initWithEventProto() convert to and from the upload
//    message; the origin travels as the "_o" parameter.
// One thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "measurement/store/APMPBEvent.h"
#include "measurement/store/APMValue.h"

using APMParameters = std::map<std::string, APMValuePtr, std::less<>>;
using APMObjectMap = std::map<std::string, APMObject, std::less<>>;

// The map's values as objects (for handing a normalised map back in).
APMObjectMap APMObjectMapFromParameters(const APMParameters& parameters);

// Puts "_ev" (the name's text, trimmed to `maxLength` code points plus "..."
// when longer) and, with a length source, "_el" (its length in code points
// when it is a string, else 0), unless the map has "_ev" or "_el" already.
void APMAddErrorValueParameters(APMParameters& parameters, const APMObject& name, int64_t maxLength,
                                const APMObject* lengthSource);
// Puts "_err" = code unless the map has "_err".
void APMSetErrorCodeIfAbsent(APMParameters& parameters, int64_t code);
// Only when the map has none of "_ev", "_el", "_err": puts "_err" = code,
// then the value parameters as above.
void APMAddErrorParameters(APMParameters& parameters, int64_t code, const APMObject& name,
                           int64_t maxLength, const APMObject* lengthSource);
// A non-empty string whose first character is not "_" (logged otherwise).
bool APMIsPublicName(const APMObject& name);
size_t APMCountPublicParameters(const APMParameters& parameters);
// Without "value": true. A numeric "value" needs a three-letter "currency";
// when either fails, "value" is removed, the error parameters recorded (19
// or 18) and the answer is false.
bool APMValidateValueAndCurrency(APMParameters& parameters);

class APMEvent {
 public:
  static constexpr size_t kMaxPublicParameters = 25;

  static std::shared_ptr<APMEvent> initWithOrigin(std::string_view origin, bool isPublic,
                                                  std::string_view name, double timestamp,
                                                  double previousTimestamp,
                                                  const APMObjectMap& parameters);
  static std::shared_ptr<APMEvent> initWithEventProto(const APMPBEvent& proto);

  std::shared_ptr<APMEvent> copyWithPreviousTimestamp(double previousTimestamp) const;
  std::shared_ptr<APMEvent> copyWithParameters(const APMObjectMap& parameters) const;
  std::shared_ptr<APMEvent> copy() const;

  const std::string& origin() const { return origin_; }
  const std::string& name() const { return name_; }
  double timestamp() const { return timestamp_; }
  double previousTimestamp() const { return previousTimestamp_; }
  const APMParameters& parameters() const { return parameters_; }

  bool isConversion() const;
  void setConversion(bool conversion);
  bool isRealtime() const;
  void setRealtime(bool realtime);
  bool isDebug() const;
  void setDebug(bool debug);
  // Adds "_sc", "_si" and "_sn" (when given) from a screen map; false, with
  // nothing added, when the event has screen parameters already or the map's
  // are missing or invalid.
  bool addScreenParameters(const APMObjectMap& screenParameters);

  std::shared_ptr<APMPBEvent> protoEvent() const;
  // The form a raw event is stored in: protoEvent() without the name,
  // encoded; the same bytes (and the same log lines), written directly
  // without the message objects.
  os::Data storedEncoding() const;

  // The normalised map (every value an APMValue), or nothing for an empty map.
  static std::optional<APMParameters> normalizedParametersForParameters(
      const APMObjectMap& parameters, bool isPublicEvent);
  // Whether the key is a valid parameter name for the event; a refusal is
  // recorded in `errorParameters` (error 14 for a reserved prefix, else 3).
  static bool isValidParameterKey(const APMObject& key, bool isPublicEvent,
                                  APMParameters& errorParameters);

  APMEvent(std::string origin, std::string name, double timestamp, double previousTimestamp,
           APMParameters parameters)
      : origin_(std::move(origin)),
        name_(std::move(name)),
        timestamp_(timestamp),
        previousTimestamp_(previousTimestamp),
        parameters_(std::move(parameters)) {}

 private:
  std::string origin_;
  std::string name_;
  double timestamp_;
  double previousTimestamp_;
  APMParameters parameters_;
};
