/*
 * Gives a transaction's block an editable view of a tree: a holder shared between views plus the
 * path this view stands at. Child and parent views differ only in that path, so a write through
 * one is seen by the others. Writes replace the node at the view's path in the holder.
 */
#include "Rudivoze/Database/api/FIRMutableData.h"

#include "Rudivoze/Database/snapshot/FIndexedNode.h"
#include "Rudivoze/Database/snapshot/FSnapshotUtilities.h"
#include "Rudivoze/Database/utilities/FValidation.h"
#include "os/foundation/Error.h"
#include "os/foundation/JSON.h"
#include "os/foundation/Strings.h"

FIRMutableData::FIRMutableData(const FNodePtr& node)
    : data_(std::make_shared<FSnapshotHolder>()), prefixPath_(FPath::empty()) {
  data_->updateSnapshot(*prefixPath_, node);
}

FIRMutableData FIRMutableData::childDataByAppendingPath(const std::string& path) const {
  if (!os::Strings::isValidUTF8(path))
    throw os::Exception("InvalidPathValidation",
                        "(childDataByAppendingPath:) Must be a string of valid UTF-8");
  return FIRMutableData(prefixPath_->childFromString(path), data_);
}

std::optional<FIRMutableData> FIRMutableData::parent() const {
  if (prefixPath_->isEmpty()) return std::nullopt;
  return FIRMutableData(prefixPath_->parent(), data_);
}

void FIRMutableData::setValue(const os::Value& value) {
  // Converted first, so a value that raises leaves the holder unchanged.
  FNodePtr node = FSnapshotUtilities::nodeFromWithValidationFrom(value, "setValue:");
  data_->updateSnapshot(*prefixPath_, node);
}

void FIRMutableData::setPriority(const os::Value& priority) {
  FValidation::validateFromFiniteNumber("setPriority:", priority, "as priority");
  FValidation::validateFromValidText("setPriority:", priority, "as priority");
  FNodePtr node = nodeValue();
  // updatePriority's result must be stored back; the holder is what the other views read.
  data_->updateSnapshot(*prefixPath_, node->updatePriority(FSnapshotUtilities::nodeFrom(priority)));
}

bool FIRMutableData::hasChildren() const {
  FNodePtr node = nodeValue();
  // A leaf such as 5 and an empty node both answer false.
  return !node->isLeafNode() && !node->isEmpty();
}

bool FIRMutableData::hasChildAtPath(const std::string& path) const {
  return !nodeValue()->getChild(*FPath::pathWithString(path))->isEmpty();
}

std::optional<std::string> FIRMutableData::key() const {
  const std::string* back = prefixPath_->getBack();
  return back ? std::optional<std::string>(*back) : std::nullopt;
}

std::vector<FIRMutableData> FIRMutableData::children() const {
  std::vector<FIRMutableData> result;
  FIndexedNode::indexedNodeWithNode(nodeValue())
      ->enumerateChildrenReverse(false, [&](const std::string& key, const FNodePtr&, bool*) {
        // For a view at a with children b and c this yields views at a/b and a/c. The list is
        // fixed here, but its views still write to the shared holder.
        result.emplace_back(prefixPath_->childFromString(key), data_);
      });
  return result;
}

bool FIRMutableData::isEqualToData(const FIRMutableData& other) const {
  // Compares holder identity and path, not content: equal values from two transactions are
  // unequal.
  return data_ == other.data_ && prefixPath_->description() == other.prefixPath_->description();
}

std::string FIRMutableData::description() const {
  const std::string value = os::JSON::write(this->value());
  if (!key()) return "FIRMutableData (top-most transaction) (null) " + value;
  return "FIRMutableData (" + *key() + ") " + value;
}
