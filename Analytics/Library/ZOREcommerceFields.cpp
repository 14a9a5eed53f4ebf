/*
 * Joins a prefix, a decimal index and a suffix into the name of an indexed field, passing the
 * suffix through stripAmpersandIfPresent so that the ampersand stands only at the front.
 */
#include "Analytics/Library/ZOREcommerceFields.h"

std::string ZOREcommerceFields::stripAmpersandIfPresent(std::string_view text) {
  // The empty test must come first, since front() on an empty view is undefined. One ampersand at
  // most is removed, so "&&x" becomes "&x".
  if (!text.empty() && text.front() == '&') text.remove_prefix(1);
  return std::string(text);
}
std::string ZOREcommerceFields::productFieldForIndex(uint64_t index, std::string_view suffix) {
  return "&pr" + std::to_string(index) + stripAmpersandIfPresent(suffix);
}
std::string ZOREcommerceFields::impressionListForIndex(uint64_t index) {
  return "&il" + std::to_string(index);
}
std::string ZOREcommerceFields::productImpressionForList(std::string_view list, uint64_t index,
                                                         std::string_view suffix) {
  return std::string(list) + "pi" + std::to_string(index) + stripAmpersandIfPresent(suffix);
}
std::string ZOREcommerceFields::promotionForIndex(uint64_t index, std::string_view suffix) {
  return "&promo" + std::to_string(index) + stripAmpersandIfPresent(suffix);
}
