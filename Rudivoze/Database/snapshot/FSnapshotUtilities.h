// FSnapshotUtilities: conversion of plain values (os::Value) into node trees,
// the hash texts of leaves and the size estimates of nodes.
//
// What a caller may rely on:
//  - Conversion validates as it walks and raises os::Exception on the first
//    problem, with a reason that names the calling operation `op` and the
//    failing location (keys joined by "."): "InvalidRudivozeData" for depth
//    beyond 1000, unsupported types (data, dates), NaN or infinite numbers,
//    invalid keys, strings over 10485760 UTF-8 bytes and invalid priorities;
//    "InvalidLeafValueType" for a ".value" that is not a leaf value. Nothing
//    is kept from a failed conversion.
//  - Dictionaries become children nodes (keys starting with "." other than
//    ".priority"/".value" are skipped); arrays become children "0", "1", ...;
//    null entries and empty children are dropped; {".sv": name} is a leaf.
//    Booleans stay booleans; integers keep their exact value.
//  - A priority is a number, a string or a server-value placeholder; null is
//    no priority.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Rudivoze/Database/snapshot/FNode.h"

class FLeafNode;
class FCompoundWrite;

class FSnapshotUtilities {
 public:
  // The node of a plain value, no priority, operation "nodeFrom:priority:".
  static FNodePtr nodeFrom(const os::Value& value);
  static FNodePtr nodeFrom(const os::Value& value, const os::Value& priority);
  static FNodePtr nodeFrom(const os::Value& value, const os::Value& priority, std::string_view op);
  static FNodePtr nodeFromWithValidationFrom(const os::Value& value, std::string_view op);
  // The conversion at `depth` below the written location; `path` holds the
  // keys down to `value` (views into the caller's strings) and is restored
  // before returning.
  static FNodePtr nodeFrom(const os::Value& value, const os::Value& priority, std::string_view op,
                           int depth, std::vector<std::string_view>& path);

  // An update dictionary (path strings -> plain values) as a compound write.
  // Each key and value is validated; keys of which one is an ancestor of
  // another raise "InvalidRudivozeData".
  static std::shared_ptr<const FCompoundWrite> compoundWriteFromDictionary(
      const os::Dictionary& values, std::string_view op);

  // Raises when `priorityNode` is nullptr (callers pass the empty node).
  static void validatePriorityNode(const FNodePtr& priorityNode);

  // Hash text of a leaf, version 0 (strings as they are) or 1 (strings
  // quoted and escaped). Raises NSInvalidArgumentException "Unknown value for
  // hashing: <node>" for a placeholder.
  static void appendHashRepresentationForLeafNode(const FLeafNode& leaf, std::string& out,
                                                  int hashVersion);
  // "\" becomes "\\", '"' becomes '\"', all between double quotes.
  static void appendHashV2RepresentationForString(std::string_view string, std::string& out);

  // Size estimates in UTF-16 units (numbers 8, booleans 4, strings length + 2,
  // a priority its own estimate + 24; the empty node 4; a children node 1 plus
  // key length + 4 + estimate per entry, the priority entry included).
  static int64_t estimateLeafNodeSize(const FLeafNode& leaf);
  static int64_t estimateSerializedNodeSize(const FNode& node);
};
