// The conditional user properties of the measurement database.
#include "measurement/runtime/APMError.h"
#include "measurement/runtime/APMMonitor.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMNameTables.h"
#include "measurement/store/APMPBEvent.h"
#include "os/dispatch/Dispatch.h"

namespace {

// Stores conditional user properties as rows and rebuilds them from rows. Writes pass through
// conditionalRow, which refuses a property lacking a name, origin or value. Reads meet in
// conditionalUserPropertiesWithCondition, which hands each row to conditionalFromRow and drops
// those that cannot be rebuilt. The timed-out, expired, triggered, name and prefix lookups differ
// just in the WHERE text and its parameters, which must be listed in the order of the question
// marks.
const char* const kConditionalPropertiesTable = "conditional_properties";
constexpr int64_t kConditionalPropertiesLimit = 1000;

// Treats an absent column and a NULL one alike. The pointer refers into the row, so it must not
// outlive it.
const os::Value* conditionalColumn(const APMSqliteRecord& row, const char* name) {
  auto found = row.find(name);
  return found == row.end() || found->second.isNull() ? nullptr : &found->second;
}

double conditionalDouble(const APMSqliteRecord& row, const char* name) {
  const os::Value* v = conditionalColumn(row, name);
  return v ? v->asDouble() : 0.0;
}

// A stored event column: nothing when absent; an error (code 2) when present
// but not an event.
bool conditionalEvent(const APMSqliteRecord& row, const char* name,
                      std::shared_ptr<APMEvent>* event, os::ErrorPtr* error) {
  const os::Value* v = conditionalColumn(row, name);
  // Success with the event left untouched, so the caller can tell a missing event from a damaged
  // one.
  if (!v) return true;
  if (!v->getData()) {
    APMMakeErrorWithCode(error, 2,
                         "Failed to convert data to an event. Data must be a NSData instance");
    return false;
  }
  auto proto = APMPBEvent::initWithBuffer(*v->getData());
  if (!proto) {
    APMMakeErrorWithCode(error, 2, "Failed to parse event from data");
    return false;
  }
  *event = APMEvent::initWithEventProto(*proto);
  if (!*event) {
    APMMakeErrorWithCode(error, 2, "Failed to initialize event from proto data");
    return false;
  }
  return true;
}

std::shared_ptr<APMConditionalUserProperty> conditionalFromRow(const APMSqliteRecord& row) {
  auto property = std::make_shared<APMConditionalUserProperty>();
  const os::Value* name = conditionalColumn(row, "name");
  const os::Value* origin = conditionalColumn(row, "origin");
  const os::Value* stored = conditionalColumn(row, "value");
  // A row without a text name gives no property at all, while a missing origin or value just
  // leaves that field unset.
  if (!name || !name->getString()) return nullptr;
  property->setName(*name->getString());
  if (origin && origin->getString()) property->setOrigin(*origin->getString());
  if (stored) property->setValue(APMValue::valueFromObject(APMObject(*stored)));
  // Missing numbers read as 0.0 here and for the timestamps below.
  property->setTriggerTimeout(conditionalDouble(row, "trigger_timeout"));
  property->setTimeToLive(conditionalDouble(row, "time_to_live"));
  if (const os::Value* trigger = conditionalColumn(row, "trigger_event_name");
      trigger && trigger->getString()) {
    property->setTriggerEventName(*trigger->getString());
  }
  // The three event columns share one check and differ in log code and setter; the member pointer
  // lets a single loop serve them.
  struct Column {
    const char* name;
    int64_t code;
    const char* message;
    void (APMConditionalUserProperty::*set)(std::shared_ptr<APMEvent>);
  };
  const Column columns[] = {
      {"triggered_event", 12036,
       "Cannot create conditional user property from database. Triggered event data is invalid. "
       "Name, error",
       &APMConditionalUserProperty::setTriggeredEvent},
      {"timed_out_event", 12037,
       "Cannot create conditional user property from database. Timed out event data is invalid. "
       "Name, error",
       &APMConditionalUserProperty::setTimedOutEvent},
      {"expired_event", 12038,
       "Cannot create conditional user property from database. Expired event data is invalid. "
       "Name, error",
       &APMConditionalUserProperty::setExpiredEvent},
  };
  // One damaged event discards the whole property, and the log names the property with the
  // conversion error. An absent event just leaves its setter uncalled.
  for (const auto& column : columns) {
    std::shared_ptr<APMEvent> event;
    os::ErrorPtr error;
    if (!conditionalEvent(row, column.name, &event, &error)) {
      APMMonitor::shared()->logWithLevel(
          1, column.code, column.message,
          {APMUserPropertyNameDescription(property->name()), APMMonitorContext(error)});
      return nullptr;
    }
    if (event) ((*property).*column.set)(event);
  }
  const os::Value* active = conditionalColumn(row, "active");
  // An absent or NULL flag means inactive; a nonzero number means active.
  property->setActive(active && active->asInt64() != 0);
  property->setCreationTimestamp(conditionalDouble(row, "creation_timestamp"));
  property->setTriggeredTimestamp(conditionalDouble(row, "triggered_timestamp"));
  return property;
}

// Checks name, origin and value in that order and stops at the first gap, so one refusal logs one
// message.
std::optional<APMSqliteRecord> conditionalRow(const APMConditionalUserProperty& property) {
  auto refuse = [](int64_t code, std::string_view message) {
    APMMonitor::shared()->logWithLevel(1, code, message);
    return std::nullopt;
  };
  if (property.name().empty()) {
    return refuse(12040,
                  "Received conditional user property with empty name for getting dictionary "
                  "representation");
  }
  if (property.origin().empty()) {
    return refuse(12041,
                  "Received conditional user property with empty origin for getting dictionary "
                  "representation");
  }
  if (!property.value()) {
    return refuse(12042,
                  "Received conditional user property with nil value for getting dictionary "
                  "representation");
  }
  const APMValue& value = *property.value();
  // The value column has no single type: text is tested first, then double, and the rest is
  // written as a 64-bit integer. conditionalFromRow rebuilds the value from whatever type was
  // stored.
  APMSqliteRecord row{
      {"name", os::Value(property.name())},
      {"origin", os::Value(property.origin())},
      {"value", value.isString()   ? os::Value(value.stringValue().value_or(""))
                : value.isDouble() ? os::Value(value.doubleValue())
                                   : os::Value(value.int64Value())},
      {"creation_timestamp", os::Value(property.creationTimestamp())},
      {"active", os::Value(int64_t{property.isActive() ? 1 : 0})},
      {"trigger_timeout", os::Value(property.triggerTimeout())},
      {"triggered_timestamp", os::Value(property.triggeredTimestamp())},
      {"time_to_live", os::Value(property.timeToLive())},
  };
  // An empty trigger name is left out of the row instead of being written as empty text; on
  // reading, an absent column leaves the name unset.
  if (!property.triggerEventName().empty()) {
    row["trigger_event_name"] = os::Value(property.triggerEventName());
  }
  auto put = [&](const char* column, const std::shared_ptr<APMEvent>& event) {
    if (!event) return;
    auto proto = event->protoEvent();
    if (auto bytes = proto ? proto->protoBuffer() : std::nullopt) row[column] = os::Value(*bytes);
  };
  put("triggered_event", property.triggeredEvent());
  put("timed_out_event", property.timedOutEvent());
  put("expired_event", property.expiredEvent());
  return row;
}

// LIKE text that matches `text` literally: "%", "_" and the escape itself
// are escaped (used with ESCAPE '\').
std::string likeLiteral(const std::string& text) {
  std::string out;
  for (char c : text) {
    // For example, 50%_a becomes 50\%\_a. The backslash needs escaping too, or one in the text
    // would change the meaning of the character after it.
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// The condition is pasted into the SQL as it stands, so it must be fixed text with values passed
// through parameterValues. No result means the query failed; an empty list means it ran but gave
// no usable property.
std::optional<APMDatabase::ConditionalUserProperties>
APMDatabase::conditionalUserPropertiesWithCondition(const std::string& condition,
                                                    const os::Array& parameterValues,
                                                    os::ErrorPtr* error) {
  if (!APMDatabaseCheck(!condition.empty(), error, 1,
                        "Received empty condition for querying a conditional user property")) {
    return std::nullopt;
  }
  // The comma operator runs the check to fill in the error, then yields nullopt as the return
  // value.
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open"), std::nullopt;
  auto rows = sqliteStore_->recordsForQuery(
      std::string("SELECT rowid, * FROM ") + kConditionalPropertiesTable + " WHERE " + condition,
      parameterValues, error);
  if (!rows) return std::nullopt;
  ConditionalUserProperties out;
  for (const auto& row : *rows) {
    // A row that cannot be rebuilt is skipped without failing the query, so the list may be
    // shorter than the set of matching rows.
    if (auto property = conditionalFromRow(row)) out.push_back(std::move(property));
  }
  return out;
}

// Only true is conclusive: false is also the answer when the store is not open.
bool APMDatabase::hasNoConditionalUserPropertiesForSure() {
  if (!sqliteStore_) return false;
  return sqliteStore_->knownRowCount(kConditionalPropertiesTable) == int64_t{0};
}

bool APMDatabase::conditionalUserPropertiesLastKnownEmpty() const {
  if (!sqliteStore_) return false;
  return sqliteStore_->lastKnownRowCount(kConditionalPropertiesTable) == int64_t{0};
}

void APMDatabase::learnConditionalUserPropertyCount() {
  if (!sqliteStore_) return;
  // Called for its effect on the store. The result is dropped and no error is passed on.
  sqliteStore_->trackedRowCount(kConditionalPropertiesTable, nullptr);
}

std::shared_ptr<APMConditionalUserProperty> APMDatabase::conditionalUserPropertyWithName(
    const std::string& name, os::ErrorPtr* error) {
  auto list = conditionalUserPropertiesWithCondition("name = ?", {os::Value(name)}, error);
  // Null stands for a failed query, no match and a row that could not be rebuilt alike.
  return list && !list->empty() ? list->front() : nullptr;
}

bool APMDatabase::updateConditionalUserProperty(const APMConditionalUserProperty* property,
                                                os::ErrorPtr* error) {
  // This only logs. A null property still goes on to the upsert, which is why the key below is
  // chosen without dereferencing it.
  if (!property) {
    APMMonitor::shared()->logWithLevel(
        1, 12039, "Received empty conditional user property for getting dictionary representation");
  }
  return upsertDataType<APMConditionalUserProperty>(
      property, kConditionalPropertiesTable, "name",
      os::Value(property ? property->name() : std::string()), kConditionalPropertiesLimit, error,
      conditionalRow);
}

bool APMDatabase::deleteConditionalUserPropertyWithName(const std::string& name,
                                                        os::ErrorPtr* error) {
  if (!sqliteStore_) return APMDatabaseCheck(false, error, 2, "Database not open");
  return sqliteStore_->deleteRecordFromTableWithName(kConditionalPropertiesTable, "name",
                                                     os::Value(name), error);
}

std::optional<APMDatabase::ConditionalUserProperties>
APMDatabase::timedOutConditionalUserPropertiesWithError(os::ErrorPtr* error) {
  // With a timeout of 60 and a creation time of 1000, 1060 does not match but 1061 does. Because
  // of abs, a clock set back to 900 matches too, as the distance is 100.
  return conditionalUserPropertiesWithCondition(
      "active=0 and abs(? - creation_timestamp) > trigger_timeout",
      {os::Value(os::dispatch::now())}, error);
}

std::optional<APMDatabase::ConditionalUserProperties>
APMDatabase::expiredConditionalUserPropertiesWithError(os::ErrorPtr* error) {
  // Lifetime runs from the triggering, not the creation, and applies to active properties only.
  return conditionalUserPropertiesWithCondition(
      "active=1 and abs(? - triggered_timestamp) > time_to_live", {os::Value(os::dispatch::now())},
      error);
}

std::optional<APMDatabase::ConditionalUserProperties>
APMDatabase::triggeredConditionalUserPropertiesWithEventName(const std::string& eventName,
                                                             os::ErrorPtr* error) {
  // Uses <= where the timed-out query uses >, so at one given moment an inactive property cannot
  // match both.
  return conditionalUserPropertiesWithCondition(
      "active=0 and trigger_event_name=? and abs(? - creation_timestamp) <= trigger_timeout",
      {os::Value(eventName), os::Value(os::dispatch::now())}, error);
}

std::optional<APMDatabase::ConditionalUserProperties>
APMDatabase::conditionalUserPropertiesWithPrefix(const std::string& prefix,
                                                 const std::string& origin, os::ErrorPtr* error) {
  // Condition and values grow together to keep placeholders aligned. Origin "app" with prefix "a_"
  // gives two LIKE tests joined by AND, with the values app and a\_ in that order.
  std::string condition;
  os::Array values;
  if (!origin.empty()) {
    // No wildcard is added, so the whole origin must match; SQLite's LIKE by default ignores the
    // case of ASCII letters, unlike "=".
    condition = "origin LIKE ? ESCAPE '\\'";
    values.push_back(os::Value(likeLiteral(origin)));
  }
  if (!prefix.empty()) {
    if (!condition.empty()) condition += " AND ";
    // The wildcard is joined on in SQL, after escaping, so it is the only active one in the
    // pattern.
    condition += "name LIKE ? || '%' ESCAPE '\\'";
    values.push_back(os::Value(likeLiteral(prefix)));
  }
  // An empty condition would be refused as an error, so a test that is true for every row stands
  // in when neither filter is given.
  if (condition.empty()) condition = "1 == 1";
  return conditionalUserPropertiesWithCondition(condition, values, error);
}
