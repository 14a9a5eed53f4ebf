// The field table of the measurement service: the upload batch messages the
// engine sends and the server configuration messages the service serves, by
// protobuf tag (the wire number), field name and kind.
#include <map>

#include "services/measurement/MeasurementWire.h"

namespace services::measurement {
namespace {

using K = WireKind;
// These names fill the `repeated` column, the fourth value of each field row below. The rows are
// filled by position, so they must keep the member order of WireField: tag, name, kind, repeated,
// messageType.
constexpr bool kRepeated = true;
constexpr bool kSingle = false;

// Maps a type name to its description. The key and the `name` inside the description are written
// separately and must agree. The last column of a Message row must be a key of this same map, as
// "Event" is for tag 2 of MeasurementBundle, and that of an Enum row a key of enumTable(); other
// kinds carry nullptr there. Tags may leave gaps: MeasurementBundle goes from 35 to 39, so tag 36
// has no row.
const std::map<std::string, WireMessageType>& schemaTable() {
  // Built on the first call, once even if several threads arrive together. The map is not deleted,
  // so pointers into it stay good for code still running while the process exits. It is const and
  // its nodes do not move, which lets a WireEntry hold a plain pointer in `field`.
  static const auto* table = new std::map<std::string, WireMessageType>{
      // ---- Upload ----
      {"MeasurementBatch",
       {"MeasurementBatch", {{1, "bundles", K::Message, kRepeated, "MeasurementBundle"}}}},
      {"MeasurementBundle",
       {"MeasurementBundle",
        {
            {1, "protocol_version", K::Int32, kSingle, nullptr},
            {2, "events", K::Message, kRepeated, "Event"},
            {3, "user_attributes", K::Message, kRepeated, "UserAttribute"},
            {4, "upload_timestamp_millis", K::Int64, kSingle, nullptr},
            {5, "start_timestamp_millis", K::Int64, kSingle, nullptr},
            {6, "end_timestamp_millis", K::Int64, kSingle, nullptr},
            {7, "previous_bundle_end_timestamp_millis", K::Int64, kSingle, nullptr},
            {8, "platform", K::String, kSingle, nullptr},
            {9, "os_version", K::String, kSingle, nullptr},
            {10, "device_model", K::String, kSingle, nullptr},
            {11, "user_default_language", K::String, kSingle, nullptr},
            {12, "time_zone_offset_minutes", K::Int32, kSingle, nullptr},
            {13, "install_source", K::String, kSingle, nullptr},
            {14, "app_id", K::String, kSingle, nullptr},
            {15, "field_15", K::Int64, kSingle, nullptr},
            {16, "app_version", K::String, kSingle, nullptr},
            {17, "library_version", K::Int64, kSingle, nullptr},
            {18, "upload_library_version", K::Int64, kSingle, nullptr},
            {19, "resettable_device_id", K::String, kSingle, nullptr},
            {20, "limited_ad_tracking", K::Bool, kSingle, nullptr},
            {21, "app_instance_id", K::String, kSingle, nullptr},
            {22, "field_22", K::Int64, kSingle, nullptr},
            {23, "bundle_index", K::Int32, kSingle, nullptr},
            {24, "monitoring_data", K::String, kSingle, nullptr},
            {25, "viz_app_id", K::String, kSingle, nullptr},
            {26, "previous_bundle_start_timestamp_millis", K::Int64, kSingle, nullptr},
            {27, "vendor_device_id", K::String, kSingle, nullptr},
            {28, "field_28", K::Bool, kSingle, nullptr},
            {29, "audience_evaluation_results", K::Message, kRepeated, "AudienceLeafFilterResult"},
            {30, "instance_id", K::String, kSingle, nullptr},
            {31, "app_version_major", K::Int32, kSingle, nullptr},
            {32, "app_version_minor", K::Int32, kSingle, nullptr},
            {33, "app_version_release", K::Int32, kSingle, nullptr},
            {34, "field_34", K::String, kSingle, nullptr},
            {35, "config_version", K::Int64, kSingle, nullptr},
            {39, "retry_count", K::Int32, kSingle, nullptr},
            {41, "rudid_app_id", K::String, kSingle, nullptr},
            {45, "experiment_ids", K::Uint32, kRepeated, nullptr},
            {47, "checksum", K::Int64, kSingle, nullptr},
        }}},
      {"Event",
       {"Event",
        {
            {1, "params", K::Message, kRepeated, "EventParam"},
            {2, "name", K::String, kSingle, nullptr},
            {3, "timestamp_millis", K::Int64, kSingle, nullptr},
            {4, "previous_timestamp_millis", K::Int64, kSingle, nullptr},
            {5, "field_5", K::Int32, kSingle, nullptr},
        }}},
      {"EventParam",
       {"EventParam",
        {
            {1, "name", K::String, kSingle, nullptr},
            {2, "string_value", K::String, kSingle, nullptr},
            {3, "int_value", K::Int64, kSingle, nullptr},
            {4, "float_value", K::Float, kSingle, nullptr},
            {5, "double_value", K::Double, kSingle, nullptr},
        }}},
      {"UserAttribute",
       {"UserAttribute",
        {
            {1, "set_timestamp_millis", K::Int64, kSingle, nullptr},
            {2, "name", K::String, kSingle, nullptr},
            {3, "string_value", K::String, kSingle, nullptr},
            {4, "int_value", K::Int64, kSingle, nullptr},
            {5, "float_value", K::Float, kSingle, nullptr},
            {6, "double_value", K::Double, kSingle, nullptr},
        }}},
      {"AudienceLeafFilterResult",
       {"AudienceLeafFilterResult",
        {
            {1, "audience_id", K::Int32, kSingle, nullptr},
            {2, "current_data", K::Message, kSingle, "ResultData"},
            {3, "previous_data", K::Message, kSingle, "ResultData"},
            {4, "new_audience", K::Bool, kSingle, nullptr},
        }}},
      {"ResultData",
       {"ResultData",
        {
            {1, "status", K::Uint64, kRepeated, nullptr},
            {2, "results", K::Uint64, kRepeated, nullptr},
            {3, "dynamic_filter_timestamps", K::Message, kRepeated, "DynamicFilterResultTimestamp"},
            {4, "sequence_filter_timestamps", K::Message, kRepeated,
             "SequenceFilterResultTimestamp"},
        }}},
      {"DynamicFilterResultTimestamp",
       {"DynamicFilterResultTimestamp",
        {
            {1, "filter_id", K::Int32, kSingle, nullptr},
            {2, "timestamp", K::Int64, kSingle, nullptr},
        }}},
      {"SequenceFilterResultTimestamp",
       {"SequenceFilterResultTimestamp",
        {
            {1, "filter_id", K::Int32, kSingle, nullptr},
            {2, "eval_timestamps", K::Int64, kRepeated, nullptr},
        }}},
      // ---- Server configuration ----
      {"MeasurementConfig",
       {"MeasurementConfig",
        {
            {1, "config_version", K::Int64, kSingle, nullptr},
            {2, "viz_app_id", K::String, kSingle, nullptr},
            {3, "field_3", K::Int32, kSingle, nullptr},
            {4, "settings", K::Message, kRepeated, "Setting"},
            {5, "event_config", K::Message, kRepeated, "EventConfig"},
            {6, "audiences", K::Message, kRepeated, "Audience"},
            {7, "rudid_app_id", K::String, kSingle, nullptr},
            {8, "field_8", K::Bool, kSingle, nullptr},
        }}},
      {"Setting",
       {"Setting",
        {
            {1, "name", K::String, kSingle, nullptr},
            {2, "value", K::String, kSingle, nullptr},
        }}},
      {"EventConfig",
       {"EventConfig",
        {
            {1, "name", K::String, kSingle, nullptr},
            {2, "blacklisted", K::Bool, kSingle, nullptr},
            {3, "custom_conversion", K::Bool, kSingle, nullptr},
            {4, "sampling_rate", K::Int32, kSingle, nullptr},
        }}},
      {"Audience",
       {"Audience",
        {
            {1, "audience_id", K::Int32, kSingle, nullptr},
            {2, "property_filters", K::Message, kRepeated, "PropertyFilter"},
            {3, "event_filters", K::Message, kRepeated, "EventFilter"},
            {4, "field_4", K::Bool, kSingle, nullptr},
            {5, "field_5", K::Bool, kSingle, nullptr},
        }}},
      {"EventFilter",
       {"EventFilter",
        {
            {1, "filter_id", K::Int32, kSingle, nullptr},
            {2, "event_name", K::String, kSingle, nullptr},
            {3, "filters", K::Message, kRepeated, "Filter"},
            {4, "field_4", K::Bool, kSingle, nullptr},
            {5, "event_count_filter", K::Message, kSingle, "NumberFilter"},
            {6, "dynamic", K::Bool, kSingle, nullptr},
            {7, "sequence", K::Bool, kSingle, nullptr},
            {8, "session_scoped", K::Bool, kSingle, nullptr},
        }}},
      {"PropertyFilter",
       {"PropertyFilter",
        {
            {1, "filter_id", K::Int32, kSingle, nullptr},
            {2, "property_name", K::String, kSingle, nullptr},
            {3, "filter", K::Message, kSingle, "Filter"},
            {4, "dynamic", K::Bool, kSingle, nullptr},
            {5, "sequence", K::Bool, kSingle, nullptr},
            {6, "session_scoped", K::Bool, kSingle, nullptr},
        }}},
      {"Filter",
       {"Filter",
        {
            {1, "string_filter", K::Message, kSingle, "StringFilter"},
            {2, "number_filter", K::Message, kSingle, "NumberFilter"},
            {3, "complement", K::Bool, kSingle, nullptr},
            {4, "param_name", K::String, kSingle, nullptr},
        }}},
      {"StringFilter",
       {"StringFilter",
        {
            {1, "match_type", K::Enum, kSingle, "StringFilter.MatchType"},
            {2, "expression", K::String, kSingle, nullptr},
            {3, "case_sensitive", K::Bool, kSingle, nullptr},
            {4, "expression_list", K::String, kRepeated, nullptr},
        }}},
      {"NumberFilter",
       {"NumberFilter",
        {
            {1, "comparison_type", K::Enum, kSingle, "NumberFilter.ComparisonType"},
            {2, "match_as_float", K::Bool, kSingle, nullptr},
            {3, "comparison_value", K::String, kSingle, nullptr},
            {4, "comparison_min", K::String, kSingle, nullptr},
            {5, "comparison_max", K::String, kSingle, nullptr},
        }}},
  };
  return *table;
}

// Enumerators by enum type, keyed by the same dotted text that the Enum rows of schemaTable() put
// in their last column; if the two spellings differ, enumName() and enumValue() answer nullopt for
// that field. Numbers are int64_t to match WireValue::i. One list of pairs serves both directions,
// so a new enumerator is added in one place.
const std::map<std::string, std::vector<std::pair<int64_t, std::string>>>& enumTable() {
  // Same lifetime as the schema map, and read without a lock because nothing changes it once it is
  // built.
  static const auto* table =
      new std::map<std::string, std::vector<std::pair<int64_t, std::string>>>{
          {"StringFilter.MatchType",
           {{0, "UNKNOWN_MATCH_TYPE"},
            {1, "REGEXP"},
            {2, "BEGINS_WITH"},
            {3, "ENDS_WITH"},
            {4, "CONTAINS"},
            {5, "EXACT"},
            {6, "IN_LIST"}}},
          {"NumberFilter.ComparisonType",
           {{0, "UNKNOWN_COMPARISON_TYPE"},
            {1, "LESS_THAN"},
            {2, "GREATER_THAN"},
            {3, "EQUAL"},
            {4, "BETWEEN"}}},
      };
  return *table;
}

}  // namespace

// Scans the rows and returns a pointer into this object's own `fields`. That lasts for the whole
// process with a description from wireSchema(), but a pointer taken from a local copy of a
// WireMessageType dies with the copy. A tag has meaning only within its type: 2 is `name` in Event
// but `string_value` in EventParam.
const WireField* WireMessageType::byTag(uint32_t tag) const {
  for (const auto& field : fields) {
    // Tags must be unique within a type: the first match wins, so a second row with the same tag
    // could not be reached here. The order of the rows does not matter to this lookup.
    if (field.tag == tag) return &field;
  }
  // Null is an ordinary answer, for instance for tag 36 of MeasurementBundle, so a caller must
  // test for it before reading `kind`.
  return nullptr;
}

// The pointer follows the same lifetime rule as in byTag(). The match is exact and case-sensitive:
// in MeasurementBundle "app_id" finds tag 14, while "App_Id" finds nothing.
const WireField* WireMessageType::byName(const std::string& name) const {
  for (const auto& field : fields) {
    // The std::string on the left makes this compare characters; two const char* would compare
    // addresses. A row's name must not be null, since it is read here as a C string.
    if (name == field.name) return &field;
  }
  return nullptr;
}

// Enum type names such as "StringFilter.MatchType" are not keys of this table and give nullptr.
// Check a field's kind before passing its `messageType` here: for a scalar row that is a null
// pointer, and building a std::string from null is undefined behaviour.
const WireMessageType* wireSchema(const std::string& messageType) {
  const auto& table = schemaTable();
  auto it = table.find(messageType);
  // The address is that of the value inside the map, not of a copy, so repeated calls with one
  // name give the same pointer.
  return it == table.end() ? nullptr : &it->second;
}

// An unknown type and an unlisted number both give nullopt, so the caller cannot tell them apart.
// The number means something only together with its type: 5 is "EXACT" in "StringFilter.MatchType"
// but gives nullopt in "NumberFilter.ComparisonType", whose list ends at 4.
std::optional<std::string> enumName(const std::string& enumType, int64_t value) {
  auto it = enumTable().find(enumType);
  if (it == enumTable().end()) return std::nullopt;
  for (const auto& [number, name] : it->second) {
    // Compared at the full 64 bits, so 4294967301, whose low 32 bits are 5, is not taken for 5.
    // The name is returned as a copy that the caller owns.
    if (number == value) return name;
  }
  return std::nullopt;
}

// The reverse lookup over the same list, so "BETWEEN" gives 4 for "NumberFilter.ComparisonType".
// It understands names only: the text "4" gives nullopt, and a caller that also takes numbers has
// to parse them itself.
std::optional<int64_t> enumValue(const std::string& enumType, const std::string& name) {
  auto it = enumTable().find(enumType);
  if (it == enumTable().end()) return std::nullopt;
  for (const auto& [number, enumerator] : it->second) {
    // A hit can be 0, as for "UNKNOWN_MATCH_TYPE", so callers must test whether the optional holds
    // a value, not whether the number is non-zero.
    if (enumerator == name) return number;
  }
  return std::nullopt;
}

}  // namespace services::measurement
