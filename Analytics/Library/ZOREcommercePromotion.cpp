/*
 * Copies a promotion's values under "&promo<index>" names, leaving the promotion unchanged so it
 * can be built again.
 */
#include "Analytics/Library/ZOREcommercePromotion.h"

#include "Analytics/Library/ZOREcommerceFields.h"
#include "Analytics/Library/ZORFields.h"

os::Dictionary ZOREcommercePromotion::buildWithIndex(uint64_t index) const {
  os::Dictionary out;
  for (const auto& [key, value] : parameters_) {
    out[ZOREcommerceFields::promotionForIndex(index, key)] = value;
  }
  return out;
}
