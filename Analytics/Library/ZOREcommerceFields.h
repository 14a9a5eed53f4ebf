// ZOREcommerceFields: the names of indexed ecommerce fields.
//   productFieldForIndex(2, "br") "&pr2br", impressionListForIndex(1) "&il1",
//   productImpressionForList("&il1", 3, "nm") "&il1pi3nm",
//   promotionForIndex(1, "cr") "&promo1cr". Suffixes lose one leading "&".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
