/*
 * Holds the query parameters, their wire form, and the choice of the node filter that carries them
 * out. Each builder copies the object, changes the copy and returns it as const, so calls can be
 * chained in any order and instances can be shared. The wire dictionary leaves out whatever has
 * its default value, and reading it back fills the same defaults in. Equality and hash both use
 * the effective side of the limit rather than the stored one, which lets parameters serve as map
 * keys after a round trip. The query spec's out-of-line methods are here as well.
 */
#include "Rudivoze/Database/sync/FQueryParams.h"

#include "Rudivoze/Database/snapshot/FSnapshotUtilities.h"
#include "Rudivoze/Database/sync/FIndexedFilter.h"
#include "Rudivoze/Database/sync/FLimitedFilter.h"
#include "Rudivoze/Database/sync/FQuerySpec.h"
#include "Rudivoze/Database/sync/FRangedFilter.h"
#include "Rudivoze/Database/utilities/FUtilities.h"
#include "os/foundation/Error.h"

FQueryParams::FQueryParams() : index_(FPriorityIndex::priorityIndex()) {}

const FQueryParamsPtr& FQueryParams::defaultInstance() {
  // Never destroyed: work still running at exit may use it.
  static const FQueryParamsPtr* instance =
      new FQueryParamsPtr(std::make_shared<const FQueryParams>());
  return *instance;
}

FQueryParamsPtr FQueryParams::limitToFirst(int64_t limit) const {
  auto copy = std::make_shared<FQueryParams>(*this);
  copy->limitSet_ = true;
  copy->limit_ = limit;
  copy->viewFrom_ = std::string(1, 'l');
  return copy;
}

FQueryParamsPtr FQueryParams::limitToLast(int64_t limit) const {
  auto copy = std::make_shared<FQueryParams>(*this);
  copy->limitSet_ = true;
  copy->limit_ = limit;
  copy->viewFrom_ = std::string(1, 'r');
  return copy;
}

// Clearing viewFrom_ drops an anchor left by an earlier limitToFirst() or limitToLast(), so the
// side again follows from whether a start is set.
FQueryParamsPtr FQueryParams::limitTo(int64_t limit) const {
  auto copy = std::make_shared<FQueryParams>(*this);
  copy->limitSet_ = true;
  copy->limit_ = limit;
  copy->viewFrom_.reset();
  return copy;
}

// Without a key the old key is cleared too, and indexStartKey() falls back to the minimum name, so
// the range takes in every child with the start value.
FQueryParamsPtr FQueryParams::startAt(const FNodePtr& value,
                                      const std::optional<std::string>& key) const {
  auto copy = std::make_shared<FQueryParams>(*this);
  copy->indexStartValue_ = value;
  copy->indexStartKey_ = key;
  return copy;
}

FQueryParamsPtr FQueryParams::endAt(const FNodePtr& value,
                                    const std::optional<std::string>& key) const {
  auto copy = std::make_shared<FQueryParams>(*this);
  copy->indexEndValue_ = value;
  copy->indexEndKey_ = key;
  return copy;
}

FQueryParamsPtr FQueryParams::orderBy(const FIndexPtr& index) const {
  auto copy = std::make_shared<FQueryParams>(*this);
  copy->index_ = index;
  return copy;
}

std::string FQueryParams::indexStartKey() const {
  return indexStartKey_ ? *indexStartKey_ : FUtilities::minName();
}

std::string FQueryParams::indexEndKey() const {
  return indexEndKey_ ? *indexEndKey_ : FUtilities::maxName();
}

// An explicit anchor wins. Without one, a query with a start counts from that start, and any other
// counts from the right end.
bool FQueryParams::isViewFromLeft() const {
  return viewFrom_ ? *viewFrom_ == "l" : hasStart();
}

bool FQueryParams::isDefault() const {
  return loadsAllData() && index_->isEqual(*FPriorityIndex::priorityIndex());
}

// With both a start and an end, an unanchored limit does not say which end it counts from. The
// builders do not check this, since a chain may pass through such a state before the limit is
// anchored.
bool FQueryParams::isValid() const {
  return !(hasStart() && hasEnd() && limitSet_ && !viewFrom_);
}

// Keys go out only beside their value, and the index only when it is not the priority index, so
// default parameters give an empty dictionary.
os::Value FQueryParams::wireProtocolParams() const {
  os::Dictionary dict;
  if (hasStart()) {
    dict["sp"] = indexStartValue_->valForExport(true);
    if (indexStartKey_) dict["sn"] = *indexStartKey_;
  }
  if (hasEnd()) {
    dict["ep"] = indexEndValue_->valForExport(true);
    if (indexEndKey_) dict["en"] = *indexEndKey_;
  }
  if (limitSet_) {
    dict["l"] = limit_;
    // The side is always written out with a limit. For example, limitTo(5) without a start gives l
    // = 5 and vf = "r".
    dict["vf"] = viewFrom_ ? *viewFrom_ : std::string(hasStart() ? "l" : "r");
  }
  if (!index_->isEqual(*FPriorityIndex::priorityIndex())) dict["i"] = index_->queryDefinition();
  return dict;
}

// Each absent member keeps its default, and a member of the wrong type raises. The result is not
// tested with isValid().
FQueryParamsPtr FQueryParams::fromQueryObject(const os::Value& object) {
  const os::Dictionary* dict = object.getDictionary();
  if (!dict) os::raise(os::kInvalidArgumentException, "Query object is not a dictionary");
  // An empty dictionary is the wire form of the default query, so the shared instance can be
  // handed out.
  if (dict->empty()) return defaultInstance();
  auto params = std::make_shared<FQueryParams>();
  if (const os::Value* l = object.find("l")) {
    if (!l->isNumber()) os::raise(os::kInvalidArgumentException, "Invalid limit in query object");
    params->limitSet_ = true;
    params->limit_ = l->asInt64();
  }
  auto keyOf = [](const os::Value* v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    if (!v->isString()) os::raise(os::kInvalidArgumentException, "Invalid key in query object");
    return *v->getString();
  };
  // A key has meaning only as the tie-breaker of its value, so "sn" is read only when "sp" is
  // present, as "en" is with "ep" below.
  if (const os::Value* sp = object.find("sp")) {
    params->indexStartValue_ = FSnapshotUtilities::nodeFrom(*sp);
    params->indexStartKey_ = keyOf(object.find("sn"));
  }
  if (const os::Value* ep = object.find("ep")) {
    params->indexEndValue_ = FSnapshotUtilities::nodeFrom(*ep);
    params->indexEndKey_ = keyOf(object.find("en"));
  }
  if (const os::Value* vf = object.find("vf")) {
    if (!vf->isString() || (*vf->getString() != "l" && *vf->getString() != "r")) {
      os::raise(os::kInvalidArgumentException, "Unknown view from paramter: %s",
                vf->description().c_str());
    }
    params->viewFrom_ = *vf->getString();
  }
  if (const os::Value* i = object.find("i")) {
    if (!i->isString()) os::raise(os::kInvalidArgumentException, "Invalid index in query object");
    params->index_ = FIndex::indexFromQueryDefinition(*i->getString());
  }
  return params;
}

// The order of the tests matters: a query with both a range and a limit must get the limited
// filter, which applies the range itself. The plain ranged filter would ignore the limit.
std::shared_ptr<FNodeFilter> FQueryParams::nodeFilter() const {
  if (loadsAllData()) return std::make_shared<FIndexedFilter>(index_);
  if (limitSet_) return std::make_shared<FLimitedFilter>(*this);
  return std::make_shared<FRangedFilter>(*this);
}

std::string FQueryParams::description() const {
  return wireProtocolParams().description();
}

namespace {
// Two null nodes count as equal, and a null never equals a set node, so an absent bound differs
// from a present one.
bool sameNode(const FNodePtr& a, const FNodePtr& b) {
  return a == b || (a && b && a->isEqual(*b));
}
}  // namespace

// Compares isViewFromLeft() and not viewFrom_, so limitTo(5) without a start equals
// limitToLast(5), which is also what it becomes after a trip over the wire.
bool FQueryParams::isEqual(const FQueryParams& other) const {
  if (this == &other) return true;
  return limitSet_ == other.limitSet_ && limit_ == other.limit_ &&
         (index_ == other.index_ || index_->isEqual(*other.index_)) &&
         indexStartKey_ == other.indexStartKey_ &&
         sameNode(indexStartValue_, other.indexStartValue_) && indexEndKey_ == other.indexEndKey_ &&
         sameNode(indexEndValue_, other.indexEndValue_) &&
         isViewFromLeft() == other.isViewFromLeft();
}

// Must use nothing that isEqual() ignores, or equal queries would land in different buckets; hence
// the effective side again. limitToFirst(2) starts from 2 * 31 + 1231 = 1293, and a query with
// neither limit nor start from 1237. The sums are unsigned, so overflow simply wraps.
size_t FQueryParams::hash() const {
  uint64_t h = limitSet_ ? static_cast<uint64_t>(limit_) * 31 : 0;
  h += isViewFromLeft() ? 1231 : 1237;
  auto str = [](const std::optional<std::string>& s) -> uint64_t {
    return s ? std::hash<std::string>{}(*s) : 0;
  };
  h = h * 31 + str(indexStartKey_);
  h = h * 31 + (indexStartValue_ ? indexStartValue_->hash() : 0);
  h = h * 31 + str(indexEndKey_);
  h = h * 31 + (indexEndValue_ ? indexEndValue_->hash() : 0);
  h = h * 31 + index_->hash();
  return static_cast<size_t>(h);
}

FQuerySpecPtr FQuerySpec::defaultQueryAtPath(const FPathPtr& path) {
  return std::make_shared<const FQuerySpec>(path, FQueryParams::defaultInstance());
}

std::string FQuerySpec::description() const {
  return "FQuerySpec (path: " + path_->toString() + ", params: " + params_->description() + ")";
}
