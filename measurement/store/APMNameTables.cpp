/*
 * Holds the three fixed translations from public names to short internal names, and turns internal
 * names back into readable text. Each description function hands its name to the shared formatter
 * together with the table of its own kind. The kind matters because the tables overlap: "_ai" is
 * ad_impression among the events but ad_unit_id among the parameters. The tables are built on
 * first use and only read afterwards, so no call has to come first and readers need no lock.
 */
#include "measurement/store/APMNameTables.h"

const APMNameTable& APMPublicToInternalEventNames() {
  // The table is allocated with new and never deleted, so references handed out stay valid even
  // while static objects are being destroyed at exit. The function-local static makes concurrent
  // first calls wait for a single construction.
  static const APMNameTable& table = *new APMNameTable{
      {"adunit_exposure", "_xu"},
      {"ad_activeview", "_aa"},
      {"ad_click", "_ac"},
      {"ad_exposure", "_xa"},
      {"ad_impression", "_ai"},
      {"ad_query", "_aq"},
      {"ad_reward", "_ar"},
      {"app_clear_data", "_cd"},
      {"app_exception", "_ae"},
      {"app_remove", "_ui"},
      {"app_store_refund", "_asr"},
      {"app_store_subscription_cancel", "_asse"},
      {"app_store_subscription_convert", "_assc"},
      {"app_store_subscription_renew", "_assr"},
      {"app_update", "_au"},
      {"error", "_err"},
      {"rudivoze_campaign", "_cmp"},
      {"first_open", "_f"},
      {"ga_campaign", "_cmp"},
      {"ga_extra_parameter", "_ep"},
      {"in_app_purchase", "_iap"},
      {"notification_dismiss", "_nd"},
      {"notification_foreground", "_nf"},
      {"notification_open", "_no"},
      {"notification_receive", "_nr"},
      {"os_update", "_ou"},
      {"screen_view", "_vs"},
      {"session_start", "_s"},
      {"user_engagement", "_e"},
  };
  return table;
}

const APMNameTable& APMPublicToInternalParameterNames() {
  // Every rudivoze_ name here shares its internal name with the ga_ name of the same ending, so
  // going back from the internal name cannot tell which of the two was used.
  static const APMNameTable& table = *new APMNameTable{
      {"ad_event_id", "_aeid"},
      {"ad_unit_id", "_ai"},
      {"deferred_analytics_collection", "_dac"},
      {"engagement_time_msec", "_et"},
      {"exposure_time", "_xt"},
      {"rudivoze_conversion", "_c"},
      {"rudivoze_debug", "_dbg"},
      {"rudivoze_error", "_err"},
      {"rudivoze_error_length", "_el"},
      {"rudivoze_error_value", "_ev"},
      {"rudivoze_event_origin", "_o"},
      {"rudivoze_previous_class", "_pc"},
      {"rudivoze_previous_id", "_pi"},
      {"rudivoze_previous_screen", "_pn"},
      {"rudivoze_realtime", "_r"},
      {"rudivoze_screen", "_sn"},
      {"rudivoze_screen_class", "_sc"},
      {"rudivoze_screen_id", "_si"},
      {"ga_conversion", "_c"},
      {"ga_debug", "_dbg"},
      {"ga_error", "_err"},
      {"ga_error_length", "_el"},
      {"ga_error_value", "_ev"},
      {"ga_screen_id", "_si"},
      {"ga_event_id", "_eid"},
      {"ga_event_name", "_en"},
      {"ga_event_origin", "_o"},
      {"ga_extra_params_ct", "_epc"},
      {"ga_group_name", "_gn"},
      {"ga_index", "_i"},
      {"ga_list_length", "_ll"},
      {"ga_previous_class", "_pc"},
      {"ga_previous_id", "_pi"},
      {"ga_previous_screen", "_pn"},
      {"ga_realtime", "_r"},
      {"ga_screen", "_sn"},
      {"ga_screen_class", "_sc"},
      {"message_id", "_nmid"},
      {"message_name", "_nmn"},
      {"message_time", "_nmt"},
      {"message_type", "_nmc"},
      {"message_device_time", "_ndt"},
      {"previous_app_version", "_pv"},
      {"previous_first_open_count", "_pfo"},
      {"previous_viz_app_id", "_pgmp"},
      {"previous_os_version", "_po"},
      {"session_id", "_sid"},
      {"session_number", "_sno"},
      {"topic", "_nt"},
      {"update_with_analytics", "_uwa"},
  };
  return table;
}

const APMNameTable& APMPublicToInternalUserPropertyNames() {
  static const APMNameTable& table = *new APMNameTable{
      {"rudivoze_last_notification", "_ln"},
      {"first_open_after_install", "_fi"},
      {"first_open_time", "_fot"},
      {"ga_session_id", "_sid"},
      {"ga_session_number", "_sno"},
      {"last_deep_link_referrer", "_ldl"},
      {"lifetime_user_engagement", "_lte"},
      {"session_user_engagement", "_se"},
      {"user_id", "_id"},
  };
  return table;
}

// Scans the values one by one because the table is keyed by public name, so the cost grows with
// the table. The match is exact and case-sensitive. With shared internal names the table's order
// decides, not the order of the initializer: "_cmp" gives "ga_campaign", although
// rudivoze_campaign is written first.
std::optional<std::string> APMPublicNameForInternalName(const APMNameTable& table,
                                                        std::string_view internalName) {
  for (const auto& [publicName, internal] : table) {
    if (internal == internalName) return publicName;
  }
  return std::nullopt;
}

std::string APMEventNameDescription(std::string_view name) {
  return APMNameDescriptionFromTable(name, APMPublicToInternalEventNames());
}

std::string APMParameterNameDescription(std::string_view name) {
  return APMNameDescriptionFromTable(name, APMPublicToInternalParameterNames());
}

std::string APMUserPropertyNameDescription(std::string_view name) {
  // Experiment properties have names that no fixed table can list, so the prefix is tested before
  // the look-up: "_exp_12" becomes "experiment_id (_exp_12)". This branch does not pass through
  // the shared formatter, so its conditions do not apply here.
  if (name.starts_with("_exp_")) return "experiment_id (" + std::string(name) + ")";
  return APMNameDescriptionFromTable(name, APMPublicToInternalUserPropertyNames());
}
