/*
 * Builds the sources that tell who caused an operation and, for each kind of operation, the step
 * that moves it one level down the tree. While an operation's path is not empty, a step only drops
 * the front key and keeps the payload. Once the path is empty, the payload itself is narrowed to
 * the child. Each step makes a new object, so operations can be shared freely between levels.
 */
#include "Rudivoze/Database/sync/FOperation.h"

const FOperationSourcePtr& FOperationSource::userInstance() {
  // Never destroyed: work still running at exit may use it.
  static const FOperationSourcePtr* instance = new FOperationSourcePtr(
      std::make_shared<const FOperationSource>(true, false, nullptr, false));
  return *instance;
}

const FOperationSourcePtr& FOperationSource::serverInstance() {
  // Never destroyed: work still running at exit may use it.
  static const FOperationSourcePtr* instance = new FOperationSourcePtr(
      std::make_shared<const FOperationSource>(false, true, nullptr, false));
  return *instance;
}

FOperationSourcePtr FOperationSource::forServerTaggedQuery(FQueryParamsPtr params) {
  return std::make_shared<const FOperationSource>(false, true, std::move(params), true);
}

// The flags print as 0 or 1, because std::to_string turns a bool into an int.
std::string FOperationSource::description() const {
  return "FOperationSource { fromUser=" + std::to_string(fromUser_) +
         ", fromServer=" + std::to_string(fromServer_) +
         ", queryId=" + (queryParams_ ? queryParams_->description() : std::string("(null)")) +
         ", tagged=" + std::to_string(tagged_) + " }";
}

// With a path left, childKey is not consulted, so the caller must descend along the path's own
// front key. At path a/b the step into a gives path b with the same snapshot; at an empty path it
// gives the child's part of the snapshot.
FOperationPtr FOverwrite::operationForChild(const std::string& childKey) const {
  if (path()->isEmpty()) {
    return std::make_shared<const FOverwrite>(source(), FPath::empty(),
                                              snap_->getImmediateChild(childKey));
  }
  return std::make_shared<const FOverwrite>(source(), path()->popFront(), snap_);
}

std::string FOverwrite::description() const {
  return "FOverwrite { path=" + path()->toString() + ", source=" + source()->description() +
         ", snapshot=" + snap_->description() + " }";
}

// A merge can change kind on the way down. Merging x and y/z at an empty path gives an overwrite
// for child x, whose whole value is written, a smaller merge holding z for child y, and nullptr
// for child w. Callers must therefore check for null and not assume the type stays the same.
FOperationPtr FMerge::operationForChild(const std::string& childKey) const {
  if (!path()->isEmpty()) {
    return std::make_shared<const FMerge>(source(), path()->popFront(), children_);
  }
  FCompoundWritePtr childTree = children_->childCompoundWriteAtPath(*FPath::withPieces({childKey}));
  if (childTree->isEmpty()) return nullptr;
  if (FNodePtr root = childTree->rootWrite()) {
    return std::make_shared<const FOverwrite>(source(), FPath::empty(), root);
  }
  return std::make_shared<const FMerge>(source(), FPath::empty(), childTree);
}

std::string FMerge::description() const {
  return "FMerge { path=" + path()->toString() + ", soruce=" + source()->description() +
         " children=" + children_->description() + "}";
}

FOperationPtr FAckUserWrite::operationForChild(const std::string& childKey) const {
  if (!path()->isEmpty()) {
    return std::make_shared<const FAckUserWrite>(path()->popFront(), affectedTree_, revert_);
  }
  // A value at the root of the affected tree covers everything below it, so the child gets an
  // equal operation. Otherwise only the child's subtree is passed on.
  if (affectedTree_.value()) return std::make_shared<const FAckUserWrite>(*this);
  return std::make_shared<const FAckUserWrite>(
      FPath::empty(), affectedTree_.subtreeAtPath(*FPath::withPieces({childKey})), revert_);
}

std::string FAckUserWrite::description() const {
  return "FAckUserWrite { path=" + path()->toString() + ", revert=" + std::to_string(revert_) +
         ", affectedTree=" + affectedTree_.description() + " }";
}

// A listen complete at a location is complete for its children too, so an empty path stays empty
// and the key does not matter.
FOperationPtr FListenComplete::operationForChild(const std::string&) const {
  return std::make_shared<const FListenComplete>(
      source(), path()->isEmpty() ? FPath::empty() : path()->popFront());
}

std::string FListenComplete::description() const {
  return "FListenComplete { path=" + path()->toString() + ", source=" + source()->description() +
         " }";
}
