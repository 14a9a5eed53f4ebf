// ZORFields and ZOREcommerceFields: the names of indexed fields.
//   contentGroupForIndex(1) "&cg1", customDimensionForIndex(2) "&cd2",
//   customMetricForIndex(3) "&cm3", productFieldForIndex(2, "br") "&pr2br",
//   impressionListForIndex(1) "&il1",
//   productImpressionForList("&il1", 3, "nm") "&il1pi3nm",
//   promotionForIndex(1, "cr") "&promo1cr".
// Suffixes lose one leading "&".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class ZORFields {
 public:
  ZORFields() = delete;
  static std::string contentGroupForIndex(uint64_t index);
  static std::string customDimensionForIndex(uint64_t index);
  static std::string customMetricForIndex(uint64_t index);
};

class ZOREcommerceFields {
 public:
  ZOREcommerceFields() = delete;
  static std::string stripAmpersandIfPresent(std::string_view text);
  static std::string productFieldForIndex(uint64_t index, std::string_view suffix = {});
  static std::string impressionListForIndex(uint64_t index);
  static std::string productImpressionForList(std::string_view list, uint64_t index,
                                              std::string_view suffix);
  static std::string promotionForIndex(uint64_t index, std::string_view suffix);
};
