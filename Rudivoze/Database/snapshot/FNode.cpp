#include "Rudivoze/Database/snapshot/FNode.h"

#include <cstring>
#include <thread>

#include "Rudivoze/Database/snapshot/FChildrenNode.h"
#include "Rudivoze/Database/snapshot/FNamedNode.h"

FNode::~FNode() = default;

std::string FNode::description() const {
  return valForExport(true).description();
}

std::string_view FNode::dataHash() const {
  uint8_t state = hashState_.load(std::memory_order_acquire);
  if (state != 2) {
    char computed[kHashLength];
    size_t length = computeDataHash(computed);
    uint8_t expected = 0;
    if (hashState_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
      std::memcpy(hash_, computed, length);
      hashLength_ = static_cast<uint8_t>(length);
      // Release: a reader that sees 2 sees the stored text.
      hashState_.store(2, std::memory_order_release);
    } else {
      // Another thread is storing the same text; that takes a moment only.
      while (hashState_.load(std::memory_order_acquire) != 2) std::this_thread::yield();
    }
  }
  return std::string_view(hash_, hashLength_);
}

const FNodePtr& FEmptyNode::emptyNode() {
  // Never destroyed: work still running at exit may use it.
  static const FNodePtr* instance = new FNodePtr(std::make_shared<const FChildrenNode>());
  return *instance;
}

const FNamedNodePtr& FNamedNode::min() {
  // Never destroyed: work still running at exit may use it.
  static const FNamedNodePtr* instance = new FNamedNodePtr(
      std::make_shared<const FNamedNode>(FUtilities::minName(), FEmptyNode::emptyNode()));
  return *instance;
}

const FNamedNodePtr& FNamedNode::max() {
  // Never destroyed: work still running at exit may use it.
  static const FNamedNodePtr* instance = new FNamedNodePtr(
      std::make_shared<const FNamedNode>(FUtilities::maxName(), FMaxNode::maxNode()));
  return *instance;
}

std::string FNamedNode::description() const {
  return "NamedNode[" + name_ + "] " + (node_ ? node_->description() : std::string("<nil>"));
}

bool FNamedNode::isEqual(const FNamedNode& other) const {
  if (this == &other) return true;
  if (name_ != other.name_) return false;
  if (node_ == other.node_) return true;
  return node_ && other.node_ && node_->isEqual(*other.node_);
}

size_t FNamedNode::hash() const {
  return 31 * std::hash<std::string>{}(name_) + (node_ ? node_->hash() : 0);
}
