// The user properties of the measurement database ("user_attributes"): one
// row per property name, with its origin, value and the time it was set.
#include "measurement/runtime/APMError.h"
#include "measurement/store/APMDataTypeValidator.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMDatabaseInternal.h"
#include "measurement/store/APMNameTables.h"

using namespace apm_database;

namespace {

const char* const kUserAttributesTable = "user_attributes";
// Used both as the limit when a property is written and as the most rows read back in
// userAttributesIncludingInternal, so the two should change together.
constexpr int64_t kMaxUserAttributesRows = 1000;

// A user-property value in its stored form.
os::Value storedValue(const APMValue& value) {
  if (value.isString()) return os::Value(value.stringValue().value_or(""));
  if (value.isDouble()) return os::Value(value.doubleValue());
  return os::Value(value.int64Value());
}

// A row without a text name or a convertible value gives null. A missing origin or time is
// tolerated and becomes an empty string or 0.0, although userAttributeRecord refuses to write an
// empty origin.
std::shared_ptr<APMUserAttribute> userAttributeFromRow(const APMSqliteRecord& row) {
  const os::Value* name = column(row, "name");
  const os::Value* stored = column(row, "value");
  if (name == nullptr || !name->isString() || stored == nullptr) return nullptr;
  APMValuePtr value = APMValue::valueFromObject(APMObject(*stored));
  if (!value) return nullptr;
  const os::Value* origin = column(row, "origin");
  return APMUserAttribute::initWithOrigin(origin ? origin->asString() : std::string(),
                                          *name->getString(), value,
                                          doubleColumn(row, "set_timestamp", 0.0));
}

// Builds the row to write, or nullopt when the property must not be stored.
std::optional<APMSqliteRecord> userAttributeRecord(const APMUserAttribute& a) {
  if (a.origin().empty()) {
    return noRecord(1, 12022,
                    "Received user property with empty origin for getting dictionary "
                    "representation");
  }
  if (a.name().empty()) {
    return noRecord(4, 12023,
                    "Received user property with empty name for getting dictionary "
                    "representation");
  }
  // Unlike the other refusals, a property without a value is turned down with no message from
  // here.
  if (!a.value()) return std::nullopt;
  // Only strings are checked for emptiness, so a numeric 0 is a valid value and is stored.
  if (a.value()->isString() && a.value()->stringValue().value_or("").empty()) {
    return noRecord(1, 12024, "Received empty string value for user property");
  }
  return APMSqliteRecord{{"origin", os::Value(a.origin())},
                         {"name", os::Value(a.name())},
                         {"value", storedValue(*a.value())},
                         {"set_timestamp", os::Value(a.lastSetTimestamp())}};
}

}  // namespace

std::shared_ptr<APMUserAttribute> APMDatabase::userAttributeWithName(const std::string& name,
                                                                     os::ErrorPtr* error) {
  return namedRow<APMUserAttribute>(kUserAttributesTable, name, error, userAttributeFromRow);
}

bool APMDatabase::updateUserAttribute(const APMUserAttribute* attribute, os::ErrorPtr* error) {
  // This only logs. A null attribute still goes on to upsertNamedRow, which gets the same pointer.
  warnIfMissing(attribute, 12021,
                "Received empty user property for getting dictionary representation");
  return upsertNamedRow<APMUserAttribute>(attribute, kUserAttributesTable, kMaxUserAttributesRows,
                                          error, userAttributeRecord);
}

bool APMDatabase::deleteUserAttributeWithName(const std::string& name, os::ErrorPtr* error) {
  APMSqliteStore* store = openStore(error);
  // The && keeps the delete from running when the store could not be opened. An empty name is
  // bound as a null value, not as an empty string.
  return store != nullptr &&
         store->deleteRecordFromTableWithName(kUserAttributesTable, "name",
                                              name.empty() ? os::Value() : os::Value(name), error);
}

std::optional<int64_t> APMDatabase::publicUserAttributeCount(os::ErrorPtr* error) {
  // In LIKE a bare "_" matches any character, so it is escaped with "!" to mean a real underscore.
  // "_ltv_x" is left out and "level" is counted. Only the underscore is tested here, so the count
  // can be higher than the list from userAttributesIncludingInternal(false), which also drops
  // reserved prefixes and mapped names.
  return countForQuery("SELECT count(1) FROM user_attributes WHERE name NOT LIKE '!_%%' ESCAPE '!'",
                       {}, error);
}

std::optional<int64_t> APMDatabase::userAttributeCountForOrigin(const std::string& origin,
                                                                os::ErrorPtr* error) {
  // userAttributeRecord does not let an empty origin into the table, so such a query is treated as
  // a caller's mistake and gives nullopt, not a count of 0.
  if (!APMDatabaseCheck(!origin.empty(), error, 1,
                        "Received empty user property origin for count query")) {
    return std::nullopt;
  }
  return countForQuery("SELECT count(1) FROM user_attributes WHERE origin = ?", {os::Value(origin)},
                       error);
}

std::optional<bool> APMDatabase::containsUserAttributeWithName(const std::string& name,
                                                               os::ErrorPtr* error) {
  if (!APMDatabaseCheck(!name.empty(), error, 1,
                        "Received empty user property name for exists query")) {
    return std::nullopt;
  }
  return answerForQuery("SELECT EXISTS (SELECT 1 FROM user_attributes WHERE name = ? LIMIT 1)",
                        {os::Value(name)}, error);
}

// The prefix is bound once and used twice through ?1, so its length follows the text. "_ltv_usd"
// matches and "_LTV_usd" does not. The most recently set property comes first.
std::optional<std::vector<std::shared_ptr<APMUserAttribute>>>
APMDatabase::allLifetimeValueUserAttributes(os::ErrorPtr* error) {
  // The literal prefix, compared byte for byte: LIKE would take "_" for any
  // character and ignore case, and so read (and later delete) other
  // properties as lifetime values.
  auto rows = recordsForQuery(
      "SELECT * FROM user_attributes WHERE substr(name, 1, length(?1)) = ?1 "
      "ORDER BY set_timestamp DESC",
      {os::Value("_ltv_")}, error);
  if (!rows) return std::nullopt;
  return APMDatabaseMapRows<APMUserAttribute>(*rows, userAttributeFromRow);
}

// A failed read gives an empty vector, the same as a table without properties, so the caller has
// to look at the error to tell them apart.
std::vector<std::shared_ptr<APMUserAttribute>> APMDatabase::userAttributesIncludingInternal(
    bool includingInternal, os::ErrorPtr* error) {
  auto all = allDataTypesFromTableWithName<APMUserAttribute>(
                 kUserAttributesTable, kMaxUserAttributesRows, error, userAttributeFromRow)
                 .value_or(std::vector<std::shared_ptr<APMUserAttribute>>{});
  if (includingInternal) return all;
  std::vector<std::shared_ptr<APMUserAttribute>> out;
  const auto& table = APMPublicToInternalUserPropertyNames();
  for (auto& attribute : all) {
    // Without internal properties, a name must pass three tests: no leading underscore, no
    // reserved prefix, and no entry as a key in the public-to-internal name table.
    const std::string& name = attribute->name();
    if (!name.empty() && name[0] == '_') continue;
    if (APMDataTypeValidator::hasReservedPrefixes(name)) continue;
    if (table.find(name) != table.end()) continue;
    out.push_back(std::move(attribute));
  }
  return out;
}
