/*
 * Throws the os::Exceptions for the sorted collections' broken preconditions and failed tree
 * checks. No function here returns, so callers such as getPredecessorKey() go on without handling
 * the bad case.
 */
#include "Rudivoze/Database/collections/FImmutableSortedDictionary.h"

#include "os/foundation/Error.h"

namespace fcollections {

// After sorting, equal keys are neighbours: b, a, a becomes a, a, b and the first pair compares 0.
void raiseSameOrdering() {
  throw os::Exception(os::kInvalidArgumentException,
                      "Can't create FImmutableSortedDictionary with keys with same ordering!");
}

void raiseArrayPredecessor() {
  throw os::Exception(os::kInternalInconsistencyException,
                      "Can't get predecessor key for non-existent key");
}

void raiseTreePredecessor(const std::string& keyDescription) {
  throw os::Exception("NonexistentKey", "getPredecessorKey called with nonexistent key.",
                      os::Dictionary{{"key", os::Value(keyDescription)}});
}

void raiseRootRed() {
  throw os::Exception("check", "Root is red");
}

void raiseRedRedChild() {
  throw os::Exception("check", "Red node has a red child");
}

void raiseRightRed() {
  throw os::Exception("check", "Right child is red");
}

// A black node of value v with depths 2 and 1 reads "(v -> black)blackDepth: 2 ; self.right check:
// 1".
void raiseBlackDepth(const std::string& valueDescription, bool red, int left, int right) {
  throw os::Exception("check", "(" + valueDescription + " -> " + (red ? "red" : "black") +
                                   ")blackDepth: " + std::to_string(left) +
                                   " ; self.right check: " + std::to_string(right));
}

}  // namespace fcollections
