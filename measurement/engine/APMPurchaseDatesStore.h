// APMPurchaseDatesStore: the date of the newest subscription purchase seen of
// each product, kept in a preferences suite of its own
// ("com.rarivu.measurement.dates"), so that later purchases of a product that
// is known to be a subscription are classified without reading the receipt.
//
// What a caller may rely on:
//  - One store per process (sharedInstance), opened on first use.
//  - setDate() writes through to disk before it returns; entries are never
//    removed. Several threads may read and write; the last writer wins.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

class APMUserDefaults;

inline constexpr const char* kAPMPurchaseDatesSuiteName = "com.rarivu.measurement.dates";

class APMPurchaseDatesStore {
 public:
  static std::shared_ptr<APMPurchaseDatesStore> sharedInstance();

  // Seconds since 1970 of the stored date, or nothing.
  std::optional<double> dateForProduct(std::string_view productIdentifier) const;
  void setDate(double secondsSince1970, std::string_view productIdentifier);

  explicit APMPurchaseDatesStore(std::shared_ptr<APMUserDefaults> defaults)
      : defaults_(std::move(defaults)) {}

 private:
  std::shared_ptr<APMUserDefaults> defaults_;
};
