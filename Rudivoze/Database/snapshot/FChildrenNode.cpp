/*
 * Implements the inner nodes of a snapshot tree: a sorted map of children plus an optional
 * priority, and the max node used as an upper bound. Nodes are not changed in place; an update
 * builds a new node around a new map, and a path update repeats this for each node on the way back
 * up. A node left without children is replaced by the shared empty node, so no priority outlives
 * the children it belonged to. The hash of a node is built from its priority and the hashes of its
 * children, while comparison and equality work on the nodes directly.
 */
#include "Rudivoze/Database/snapshot/FChildrenNode.h"

#include <algorithm>
#include <deque>
#include <vector>

#include "Rudivoze/Database/snapshot/FIndex.h"
#include "Rudivoze/Database/snapshot/FLeafNode.h"
#include "Rudivoze/Database/snapshot/FNamedNode.h"
#include "Rudivoze/Database/snapshot/FSnapshotUtilities.h"
#include "Rudivoze/Database/utilities/FStringUtilities.h"
#include "os/foundation/Error.h"

namespace {

// Never destroyed: work still running at exit may use it.
const std::string& kPriorityKey = *new std::string(".priority");

}  // namespace

// ---- Walks along paths ------------------------------------------------------

FNodePtr FNode::childAt(const FNodePtr& start, const FPath& path, size_t from) {
  // Walks in a loop from piece number from; a path already used up returns start itself. A missing
  // child yields the empty node rather than null, so no step needs a null check.
  FNodePtr node = start;
  const size_t length = path.length();
  for (size_t i = from; i < length; ++i) {
    const std::string& piece = path.pieceAt(i);
    if (node->isLeafNode()) {
      // A leaf answers its priority for a path through ".priority", else
      // nothing, however long the rest of the path.
      return piece == kPriorityKey ? node->priorityRef() : FEmptyNode::emptyNode();
    }
    node = node->getImmediateChild(piece);
  }
  return node;
}

// Goes down to the end of the path, then rebuilds each parent on the way back. For "a/b" it first
// puts newNode under "b" in the old "a", then puts that new "a" into node. Siblings off the path
// are reused.
FNodePtr FNode::updateChildAt(const FNodePtr& node, const FPath& path, size_t from,
                              const FNodePtr& newNode) {
  if (from >= path.length()) return newNode;
  const std::string& front = path.pieceAt(from);
  if (node->isLeafNode()) {
    // Removing something beneath a leaf has nothing to remove, so the same leaf comes back. The
    // priority key is let through because an empty node there clears the leaf's priority.
    if (newNode->isEmpty() && front != kPriorityKey) return node;
    // A leaf has no children to preserve, so the rest of the path is built up from the empty node.
    FNodePtr below = updateChildAt(FEmptyNode::emptyNode(), path, from + 1, newNode);
    return node->updateImmediateChild(front, below);
  }
  FNodePtr child = node->getImmediateChild(front);
  FNodePtr updated = updateChildAt(child, path, from + 1, newNode);
  // An empty result removes the key, so emptied parents vanish too: if "c" is the only child along
  // "a/b/c", removing it also removes "b" and then "a".
  return node->updateImmediateChild(front, updated);
}

// ---- FChildrenNode ----------------------------------------------------------

FChildrenNode::FChildrenNode() = default;

// Leaves priority_ null, which priorityRef() reads as having no priority.
FChildrenNode::FChildrenNode(FChildrenMap children) : children_(std::move(children)) {}

FChildrenNode::FChildrenNode(FNodePtr priority, FChildrenMap children)
    : children_(std::move(children)), priority_(std::move(priority)) {
  // Tests the members, since both parameters have been moved from by now. An empty or null
  // priority is accepted with an empty map.
  if (children_.isEmpty() && priority_ && !priority_->isEmpty()) {
    os::raise(os::kInvalidArgumentException, "Can't create empty node with priority!");
  }
}

// Turns a null priority_ into the empty node, so callers can ask isEmpty() directly without
// checking for null.
const FNodePtr& FChildrenNode::priorityRef() const {
  return priority_ ? priority_ : FEmptyNode::emptyNode();
}

FNodePtr FChildrenNode::updatePriority(const FNodePtr& priority) const {
  // Without children there is nothing to carry a priority, and the constructor would raise for a
  // non-empty one.
  if (children_.isEmpty()) return FEmptyNode::emptyNode();
  return std::make_shared<const FChildrenNode>(priority, children_);
}

FNodePtr FChildrenNode::getImmediateChild(const std::string& key) const {
  // The priority is kept outside children_, so a lookup in the map would not find it.
  if (key == kPriorityKey) return priorityRef();
  const FNodePtr* child = children_.get(key);
  return child ? *child : FEmptyNode::emptyNode();
}

FNodePtr FChildrenNode::getChild(const FPath& path) const {
  return childAt(self(), path, 0);
}

std::optional<std::string> FChildrenNode::predecessorChildKey(const std::string& key) const {
  // The key is copied out, so the answer does not depend on the map staying alive. Nothing is
  // returned when no smaller key exists.
  const std::string* before = children_.getPredecessorKey(key);
  return before ? std::optional<std::string>(*before) : std::nullopt;
}

FNodePtr FChildrenNode::updateImmediateChild(const std::string& key, const FNodePtr& child) const {
  if (key == kPriorityKey) return updatePriority(child);
  // Storing an empty child means deleting its key. This keeps empty nodes out of the map, so its
  // count is a count of real children.
  FChildrenMap children =
      child->isEmpty() ? children_.removeKey(key) : children_.insertKey(key, child);
  // Removing the last child drops the priority as well; building a node with priority_ and no
  // children would raise.
  if (children.isEmpty()) return FEmptyNode::emptyNode();
  return std::make_shared<const FChildrenNode>(priority_, std::move(children));
}

FNodePtr FChildrenNode::updateChild(const FPath& path, const FNodePtr& node) const {
  return updateChildAt(self(), path, 0, node);
}

bool FChildrenNode::hasChild(const std::string& key) const {
  // Goes through getImmediateChild(), so ".priority" counts as a child when the node has a
  // priority.
  return !getImmediateChild(key)->isEmpty();
}

// Takes two passes: the first finds out whether the keys look like array indexes, the second
// builds an array or a dictionary. An empty node gives an empty value.
os::Value FChildrenNode::valForExport(bool exp) const {
  if (isEmpty()) return os::Value();
  int64_t count = 0, maxKey = 0;
  bool allIntegerKeys = true;
  children_.enumerateKeysAndObjectsUsingBlock([&](const std::string& key, const FNodePtr&, bool*) {
    ++count;
    if (!allIntegerKeys) return;
    std::optional<int64_t> value;
    // Zero is the one key allowed to begin with "0". A key such as "01" is not taken as a number,
    // since it would claim the same place as "1".
    if (key == "0") {
      value = 0;
    } else if (!key.empty() && key[0] != '0') {
      value = FUtilities::intForString(key);
    }
    if (!value) {
      allIntegerKeys = false;
    } else if (*value > maxKey) {
      maxKey = *value;
    }
  });

  // An array is used only when it would be reasonably full. Keys 0, 1 and 3 give 3 < 6 and an
  // array of four, with index 2 left at its default; keys 1 and 9 give 9 < 4, which fails, so a
  // dictionary is built. With exp set it is always a dictionary, which has a place for the
  // priority key.
  if (!exp && allIntegerKeys && maxKey < 2 * count) {
    os::Array array(static_cast<size_t>(maxKey + 1));
    children_.enumerateKeysAndObjectsUsingBlock(
        [&](const std::string& key, const FNodePtr& child, bool*) {
          array[static_cast<size_t>(*FUtilities::intForString(key))] = child->valForExport(exp);
        });
    return os::Value(std::move(array));
  }
  os::Dictionary dictionary;
  children_.enumerateKeysAndObjectsUsingBlock(
      [&](const std::string& key, const FNodePtr& child, bool*) {
        // Keys mostly arrive in byte order already, so the hint usually holds.
        dictionary.emplace_hint(dictionary.end(), key, child->valForExport(exp));
      });
  if (exp && !getPriority()->isEmpty()) {
    dictionary[kPriorityKey] = priorityRef()->val();
  }
  return os::Value(std::move(dictionary));
}

namespace {

// Hash texts are built in one buffer per nesting level and thread: a node's
// text is open while its children compute theirs one level deeper.
class HashTextBuffer {
 public:
  // Takes the current depth as its level and raises it, so a child hashed while this object lives
  // gets the next buffer. Objects must end in reverse order of creation, which local variables
  // ensure.
  HashTextBuffer() : level_(depth()++) {
    auto& all = buffers();
    if (all.size() <= level_) all.resize(level_ + 1);
    // The string stays in the deque after use, so a later node at the same level can reuse its
    // memory.
    all[level_].clear();
  }
  // Being a destructor, it also gives the level back when an exception leaves the hash computation
  // early.
  ~HashTextBuffer() { --depth(); }
  std::string& text() { return buffers()[level_]; }

 private:
  static size_t& depth() {
    thread_local size_t d = 0;
    return d;
  }
  // A deque: growing it for deeper levels keeps the open texts in place.
  static std::deque<std::string>& buffers() {
    thread_local std::deque<std::string> b;
    return b;
  }
  size_t level_;
};

}  // namespace

// Writes kHashLength characters to out and returns that length, or returns 0 and leaves out alone
// when there is nothing to hash. With priority text P and children a and b hashing to H1 and H2,
// the text is "priority:P::a:H1:b:H2".
size_t FChildrenNode::computeDataHash(char* out) const {
  HashTextBuffer buffer;
  std::string& text = buffer.text();
  const FNodePtr& priority = priorityRef();
  if (!priority->isEmpty()) {
    // Only a leaf can be written as a priority. The check must come before the cast to FLeafNode
    // below.
    if (!priority->isLeafNode()) {
      os::raise(os::kInvalidArgumentException, "Unknown value for hashing: %s",
                priority->description().c_str());
    }
    text += "priority:";
    FSnapshotUtilities::appendHashRepresentationForLeafNode(
        static_cast<const FLeafNode&>(*priority), text, 0);
    text += ':';
  }
  // Marks where the priority part ends, so the children's part can be cut off and written again in
  // another order.
  const size_t prefix = text.size();
  auto append = [&text](const std::string& key, std::string_view hash) {
    // A child whose hash is empty leaves no trace in the text, not even its key.
    if (hash.empty()) return;
    text += ':';
    text += key;
    text += ':';
    text += hash;
  };

  // Key order is the priority-index order unless some child has a priority;
  // one walk hashes the children and finds that out.
  bool sawPriority = false;
  children_.enumerateKeysAndObjectsUsingBlock(
      [&](const std::string& key, const FNodePtr& child, bool*) {
        // The child may compute its own hash here while this text is still open; it does so in the
        // buffer one level deeper.
        append(key, child->dataHash());
        if (!sawPriority && !child->priorityRef()->isEmpty()) sawPriority = true;
      });
  if (sawPriority) {
    // Children without a priority first, then by priority, ties by key. The
    // entries arrive in key order, so stable moves keep the key order wherever
    // priorities tie.
    text.resize(prefix);
    // Holds pointers into children_ instead of copies. They stay good because this const method
    // does not change the map.
    std::vector<std::pair<const std::string*, const FNode*>> entries;
    entries.reserve(static_cast<size_t>(children_.count()));
    children_.enumerateKeysAndObjectsUsingBlock(
        [&](const std::string& key, const FNodePtr& child, bool*) {
          entries.emplace_back(&key, child.get());
        });
    // Example: a and c have priorities, with c's the lower, and b and d have none. The partition
    // gives b, d, a, c, and the sort of the second part then gives b, d, c, a.
    auto prioritized = std::stable_partition(entries.begin(), entries.end(), [](const auto& e) {
      return e.second->priorityRef()->isEmpty();
    });
    std::stable_sort(prioritized, entries.end(), [](const auto& a, const auto& b) {
      return a.second->priorityRef()->compare(*b.second->priorityRef()) < 0;
    });
    for (const auto& [key, child] : entries) append(*key, child->dataHash());
  }
  if (text.empty()) return 0;
  FStringUtilities::base64EncodedSha1(text, out);
  return kHashLength;
}

// Ranks by kind, not by content: an empty node is lowest, one with children is above leaves and
// below the max node. Two nodes with children give 0 even when they differ, so 0 does not mean
// equal; isEqual() answers that.
int FChildrenNode::compare(const FNode& other) const {
  if (isEmpty()) return other.isEmpty() ? 0 : -1;
  if (other.isLeafNode() || other.isEmpty()) return 1;
  if (&other == FMaxNode::maxNode().get()) return -1;
  return 0;
}

bool FChildrenNode::isEqual(const FNode& other) const {
  if (this == &other) return true;
  // Leaves and the max node must be ruled out before the cast, which treats whatever remains as an
  // FChildrenNode.
  if (other.isLeafNode() || &other == FMaxNode::maxNode().get()) return false;
  const auto& node = static_cast<const FChildrenNode&>(other);
  if (isEmpty() && node.isEmpty()) return true;
  const FNodePtr& mine = priorityRef();
  const FNodePtr& theirs = node.priorityRef();
  // The pointer test spares a deep comparison when both nodes share one priority object.
  if (mine != theirs && !mine->isEqual(*theirs)) return false;
  // With equal counts a walk in one direction is enough: if each key here has a match over there,
  // the other node cannot have an extra one.
  if (children_.count() != node.children_.count()) return false;
  bool equal = true;
  children_.enumerateKeysAndObjectsUsingBlock(
      [&](const std::string& key, const FNodePtr& child, bool* stop) {
        const FNodePtr* match = node.children_.get(key);
        // Trees made by updates often share subtrees, and the same pointer settles those without
        // going down. The first mismatch stops the walk.
        if (!match || (*match != child && !child->isEqual(**match))) equal = false, *stop = true;
      });
  return equal;
}

size_t FChildrenNode::hash() const {
  size_t h = 0;
  std::hash<std::string> hashKey;
  children_.enumerateKeysAndObjectsUsingBlock(
      [&](const std::string& key, const FNodePtr& child, bool*) {
        // The result depends on the order of the children, which the sorted map makes the same for
        // equal nodes. The arithmetic is unsigned, so overflow simply wraps.
        h = 31 * h + hashKey(key);
        h = 17 * h + child->hash();
      });
  return 17 * h + (priority_ ? priority_->hash() : 0);
}

void FChildrenNode::enumerateChildrenUsingBlock(const FChildBlock& block) const {
  children_.enumerateKeysAndObjectsUsingBlock(block);
}

void FChildrenNode::enumerateChildrenReverse(bool reverse, const FChildBlock& block) const {
  children_.enumerateKeysAndObjectsReverse(reverse, block);
}

FNamedNodeEnumerator FChildrenNode::childEnumerator() const {
  return FNamedNodeEnumerator(children_.keyEnumerator(),
                              [](const std::string& key, const FNodePtr& child) {
                                return FNamedNode::nodeWithName(key, child);
                              });
}

void FChildrenNode::enumerateChildrenAndPriorityUsingBlock(const FChildBlock& block) const {
  const FNodePtr& priority = priorityRef();
  if (priority->isEmpty()) {
    enumerateChildrenUsingBlock(block);
    return;
  }
  bool passedPriority = false;
  children_.enumerateKeysAndObjectsUsingBlock(
      [&](const std::string& key, const FNodePtr& child, bool* stop) {
        // The priority is passed just before the first key that sorts after ".priority", and
        // passedPriority keeps it from being passed again.
        if (!passedPriority && FUtilities::compareKey(kPriorityKey, key) < 0) {
          passedPriority = true;
          block(kPriorityKey, priority, stop);
          // If the block asks to stop at the priority, the child at hand must not be passed any
          // more.
          if (*stop) return;
        }
        block(key, child, stop);
      });
}

// Looks only in the map and gives null for a missing key, unlike getImmediateChild(), which gives
// the empty node and also answers ".priority".
FNodePtr FChildrenNode::childrenGetter(const std::string& key) const {
  const FNodePtr* child = children_.get(key);
  return child ? *child : nullptr;
}

FNamedNodePtr FChildrenNode::firstChild() const {
  // The key is null for an empty map, and the result is then null too. Otherwise the key comes
  // from the map itself, so the lookup that follows finds its child.
  const std::string* key = children_.minKey();
  return key ? FNamedNode::nodeWithName(*key, *children_.get(*key)) : nullptr;
}

FNamedNodePtr FChildrenNode::lastChild() const {
  const std::string* key = children_.maxKey();
  return key ? FNamedNode::nodeWithName(*key, *children_.get(*key)) : nullptr;
}

// ---- FMaxNode ---------------------------------------------------------------

const FNodePtr& FMaxNode::maxNode() {
  // Never destroyed: work still running at exit may use it.
  static const FNodePtr* instance = new FNodePtr(std::make_shared<const FMaxNode>());
  return *instance;
}

FNodePtr FMaxNode::getImmediateChild(const std::string&) const {
  return FEmptyNode::emptyNode();
}

int FMaxNode::compare(const FNode& other) const {
  // Decided by identity: 0 against itself and 1 against any other node, whatever that node holds.
  return this == &other ? 0 : 1;
}
