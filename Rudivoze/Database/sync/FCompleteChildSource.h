// FCompleteChildSource: how a node filter asks for complete data of a child
// (to refill a limited window): the complete node of one child, and the
// child that follows a post in an index's order. FNoCompleteChildSource
// knows nothing.
#pragma once

#include <memory>
#include <string>

#include "Rudivoze/Database/snapshot/FIndex.h"

class FCompleteChildSource {
 public:
  virtual ~FCompleteChildSource() = default;
  virtual FNodePtr completeChild(const std::string& key) const = 0;
  virtual FNamedNodePtr childByIndex(const FIndex& index, const FNamedNodePtr& post,
                                     bool reverse) const = 0;
};

class FNoCompleteChildSource : public FCompleteChildSource {
 public:
  static const FNoCompleteChildSource& instance() {
    // Never destroyed: work still running at exit may use it.
    static const FNoCompleteChildSource* source = new FNoCompleteChildSource();
    return *source;
  }
  FNodePtr completeChild(const std::string&) const override { return nullptr; }
  FNamedNodePtr childByIndex(const FIndex&, const FNamedNodePtr&, bool) const override {
    return nullptr;
  }
};
