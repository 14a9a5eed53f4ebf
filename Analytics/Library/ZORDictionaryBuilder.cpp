/*
 * Gathers the fields of one hit and merges them into a single dictionary on demand. Plain fields
 * go straight into a key-to-value map, while the product action, products, promotions and
 * impression lists are kept apart as objects and only become numbered fields in build(). The
 * create operations start from typed(), which sets the hit type, and add their own fields through
 * zor_set(). Setters return the builder itself, so calls can be chained in whatever order suits
 * the caller; build() alone decides which value wins when keys meet.
 */
#include "Analytics/Library/ZORDictionaryBuilder.h"

#include "Analytics/Library/ZORLogger.h"
#include "Analytics/Library/ZORStringUtil.h"
#include "Analytics/Library/ZORUsageTracker.h"
#include "Analytics/Library/ZORUtil.h"

// Records the use and then stores. Code in here that fills in fields calls zor_set() instead, so
// that one create call counts as one action and not as one more per field.
ZORDictionaryBuilder& ZORDictionaryBuilder::set(const os::Value& value, const std::string& key) {
  ZORUsageTracker::trackAction("set:forKey:");
  return zor_set(value, key);
}

ZORDictionaryBuilder& ZORDictionaryBuilder::zor_set(const os::Value& value,
                                                    const std::string& key) {
  // An empty key leaves the builder as it was, and the chain of calls goes on.
  if (key.empty()) {
    zorLogPlain(kZORLogLevelWarning, "nil key not allowed in setString");
    return *this;
  }
  parameters_[key] = value;
  return *this;
}

ZORDictionaryBuilder& ZORDictionaryBuilder::setAll(const os::Dictionary& values) {
  ZORUsageTracker::trackAction("setAll:");
  for (const auto& [key, value] : values) {
    // A skipped entry does not clear its key: a value set earlier under that key stays, and the
    // remaining entries are still taken.
    if (!value.isString() && !value.isNull()) {
      zorLogPlain(kZORLogLevelWarning, std::string("Unexpected value type: ") + value.className());
      continue;
    }
    parameters_[key] = value;
  }
  return *this;
}

std::optional<std::string> ZORDictionaryBuilder::get(const std::string& key) {
  ZORUsageTracker::trackAction("dictionaryGet:");
  auto it = parameters_.find(key);
  if (it != parameters_.end()) {
    if (it->second.isString()) return *it->second.getString();
    // An explicit null is a legitimate value, so it gives nothing without a warning. A missing key
    // and a value of another type both fall through to the warning below.
    if (it->second.isNull()) return std::nullopt;
  }
  zorLogPlain(kZORLogLevelWarning,
              std::string("Unexpected type in Builder: ") +
                  (it == parameters_.end() ? "(null)" : it->second.className()));
  return std::nullopt;
}

os::Dictionary ZORDictionaryBuilder::build() const {
  // Works on a copy, so the builder keeps its own fields and can be extended and built again.
  // Everything below overwrites equal keys in the copy, so a plain field set by hand under a
  // generated key loses.
  os::Dictionary hit = parameters_;
  if (productAction_) {
    for (const auto& [k, v] : productAction_->build()) hit[k] = v;
  }
  // Numbers start at 1 and follow the order of the addProduct() calls: with two products the first
  // is built with index 1 and the second with 2. Promotions have their own count, which starts at
  // 1 again.
  uint64_t n = 1;
  for (const auto& product : products_) {
    for (const auto& [k, v] : product.buildWithIndex(n)) hit[k] = v;
    ++n;
  }
  n = 1;
  for (const auto& promotion : promotions_) {
    for (const auto& [k, v] : promotion.buildWithIndex(n)) hit[k] = v;
    ++n;
  }
  uint64_t listNumber = 1;
  for (const auto& list : impressionLists_) {
    const std::string prefix = "&il" + std::to_string(listNumber);
    // A list whose name is not text loses only its "nm" field; its source and products are still
    // written under its number.
    if (list.name.isString()) {
      hit[prefix + "nm"] = list.name;
    } else {
      zorLogPlain(kZORLogLevelWarning, std::string("Unexpected class: ") + list.name.className());
    }
    if (!list.source.empty()) hit[prefix + "ls"] = list.source;
    // Restarts for each list, so the second product of the third list is built with the pair (3,
    // 2).
    uint64_t productNumber = 1;
    for (const auto& product : list.products) {
      for (const auto& [k, v] : product.buildWithListIndex(listNumber, productNumber)) hit[k] = v;
      ++productNumber;
    }
    ++listNumber;
  }
  return hit;
}

ZORDictionaryBuilder& ZORDictionaryBuilder::setCampaignParametersFromUrl(const std::string& url) {
  ZORUsageTracker::trackAction("setCampaignParametersFromUrl:");
  std::string query = ZORStringUtil::urlParams(url);
  // Without a parameter part the whole argument is read as the query, so a bare "utm_source=news"
  // can be passed as well as a full URL.
  if (query.empty()) query = url;
  os::Dictionary values = ZORStringUtil::decodeParametersFromQuery(query);
  // Pairs each URL parameter with its hit field. The utm_ names map to short fields, the others
  // keep their name behind "&".
  static const std::pair<const char*, const char*> fields[] = {
      {"gclid", "&gclid"},   {"dclid", "&dclid"},     {"gmob_t", "&gmob_t"}, {"utm_source", "&cs"},
      {"utm_medium", "&cm"}, {"utm_campaign", "&cn"}, {"utm_term", "&ck"},   {"utm_content", "&cc"},
      {"utm_id", "&ci"},     {"aclid", "&aclid"},     {"anid", "&anid"}};
  for (const auto& [parameter, field] : fields) {
    auto it = values.find(parameter);
    // Absent parameters are written too, so values of an earlier campaign cannot mix with the new
    // one: after a URL with utm_source, a second one with only gclid turns "&cs" into null.
    parameters_[field] = it == values.end() ? os::Value() : it->second;
  }
  return *this;
}

ZORDictionaryBuilder& ZORDictionaryBuilder::setProductAction(
    const ZOREcommerceProductAction& action) {
  // A hit has one product action; a second call replaces the first, unlike products and
  // promotions, which add up.
  productAction_ = action;
  return *this;
}

ZORDictionaryBuilder& ZORDictionaryBuilder::addProduct(const ZOREcommerceProduct& product) {
  products_.push_back(product);
  return *this;
}

ZORDictionaryBuilder& ZORDictionaryBuilder::addProductImpression(
    const ZOREcommerceProduct& product, const os::Value& impressionList,
    const os::Value& impressionSource) {
  // Lists are matched by the text of their name, and a new name is appended, so first use fixes
  // the list number. Adding to "Search", "Related" and "Search" again gives list 1 with two
  // products and list 2 with one. The source counts only when the list is created; later calls for
  // the same name keep the first one.
  const std::string name = impressionList.asString();
  const std::string source = impressionSource.asString();
  for (auto& list : impressionLists_) {
    if (list.name.asString() == name) {
      list.products.push_back(product);
      return *this;
    }
  }
  impressionLists_.push_back({os::Value(name), source, {product}});
  return *this;
}

ZORDictionaryBuilder& ZORDictionaryBuilder::addPromotion(const ZOREcommercePromotion& promotion) {
  promotions_.push_back(promotion);
  return *this;
}

os::Value ZORDictionaryBuilder::valueForNumber(const os::Value& number) {
  return ZORUtil::valueForNumber(number);
}

os::Value ZORDictionaryBuilder::valueForString(const os::Value& string) {
  return ZORUtil::valueForString(string);
}

namespace {
// Common start of the create operations; records no action, because each of them records its own.
ZORDictionaryBuilder typed(const char* type) {
  ZORDictionaryBuilder b;
  b.zor_set(os::Value(type), "&t");
  return b;
}
}  // namespace

// Gives the same hit as createScreenView(); only the recorded action differs.
ZORDictionaryBuilder ZORDictionaryBuilder::createAppView() {
  ZORUsageTracker::trackAction("createAppView");
  return typed("screenview");
}

ZORDictionaryBuilder ZORDictionaryBuilder::createScreenView() {
  ZORUsageTracker::trackAction("createScreenView");
  return typed("screenview");
}

ZORDictionaryBuilder ZORDictionaryBuilder::createEventWithCategory(const os::Value& category,
                                                                   const os::Value& action,
                                                                   const os::Value& label,
                                                                   const os::Value& value) {
  ZORUsageTracker::trackAction("createEventWithCategory:action:label:value:");
  ZORDictionaryBuilder b = typed("event");
  b.zor_set(valueForString(category), "&ec");
  b.zor_set(valueForString(action), "&ea");
  b.zor_set(valueForString(label), "&el");
  b.zor_set(valueForNumber(value), "&ev");
  return b;
}

// Builds the exception hit without recording an action, for callers that are not the public create
// operation.
ZORDictionaryBuilder ZORDictionaryBuilder::zor_exceptionWithDescription(
    const os::Value& description, const os::Value& fatal) {
  ZORDictionaryBuilder b = typed("exception");
  b.zor_set(valueForNumber(fatal), "&exf");
  b.zor_set(valueForString(description), "&exd");
  return b;
}

ZORDictionaryBuilder ZORDictionaryBuilder::createExceptionWithDescription(
    const os::Value& description, const os::Value& fatal) {
  ZORUsageTracker::trackAction("createExceptionWithDescription:withFatal:");
  return zor_exceptionWithDescription(description, fatal);
}

ZORDictionaryBuilder ZORDictionaryBuilder::createItemWithTransactionId(
    const os::Value& transactionId, const os::Value& name, const os::Value& sku,
    const os::Value& category, const os::Value& price, const os::Value& quantity,
    const os::Value& currencyCode) {
  ZORUsageTracker::trackAction(
      "createItemWithTransactionId:name:sku:category:price:quantity:currencyCode:");
  ZORDictionaryBuilder b = typed("item");
  b.zor_set(valueForString(transactionId), "&ti");
  b.zor_set(valueForString(name), "&in");
  b.zor_set(valueForString(sku), "&ic");
  // The field names are easily swapped: "&ic" above carries the sku, and "&iv" carries the
  // category.
  b.zor_set(valueForString(category), "&iv");
  b.zor_set(valueForNumber(price), "&ip");
  b.zor_set(valueForNumber(quantity), "&iq");
  b.zor_set(valueForString(currencyCode), "&cu");
  return b;
}

ZORDictionaryBuilder ZORDictionaryBuilder::createSocialWithNetwork(const os::Value& network,
                                                                   const os::Value& action,
                                                                   const os::Value& target) {
  ZORUsageTracker::trackAction("createSocialWithNetwork:action:target:");
  ZORDictionaryBuilder b = typed("social");
  b.zor_set(valueForString(network), "&sn");
  b.zor_set(valueForString(action), "&sa");
  b.zor_set(valueForString(target), "&st");
  return b;
}

ZORDictionaryBuilder ZORDictionaryBuilder::createTimingWithCategory(const os::Value& category,
                                                                    const os::Value& interval,
                                                                    const os::Value& name,
                                                                    const os::Value& label) {
  ZORUsageTracker::trackAction("createTimingWithCategory:interval:name:label:");
  ZORDictionaryBuilder b = typed("timing");
  b.zor_set(valueForString(category), "&utc");
  // The name goes to "&utv" and the interval to "&utt"; the order of these calls differs from that
  // of the arguments.
  b.zor_set(valueForString(name), "&utv");
  b.zor_set(valueForNumber(interval), "&utt");
  b.zor_set(valueForString(label), "&utl");
  return b;
}

ZORDictionaryBuilder ZORDictionaryBuilder::createTransactionWithId(
    const os::Value& transactionId, const os::Value& affiliation, const os::Value& revenue,
    const os::Value& tax, const os::Value& shipping, const os::Value& currencyCode) {
  ZORUsageTracker::trackAction(
      "createTransactionWithId:affiliation:revenue:tax:shipping:currencyCode:");
  ZORDictionaryBuilder b = typed("transaction");
  // The same field as in createItemWithTransactionId(), so items belong to this transaction when
  // they are created with the same id.
  b.zor_set(valueForString(transactionId), "&ti");
  b.zor_set(valueForString(affiliation), "&ta");
  b.zor_set(valueForNumber(revenue), "&tr");
  b.zor_set(valueForNumber(tax), "&tt");
  b.zor_set(valueForNumber(shipping), "&ts");
  b.zor_set(valueForString(currencyCode), "&cu");
  return b;
}
