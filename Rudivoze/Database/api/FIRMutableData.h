// FIRMutableData: the editable view of the current value that a transaction
// block receives. Every object of one run shares one holder, so a change made
// through a child object is seen through all of them. Used only inside the
// transaction block, on the worker queue.
//
// Values and priorities are checked like every write ("InvalidRudivozeData"
// for bad data, NaN and infinities included), leaving the data unchanged.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Rudivoze/Database/snapshot/FNode.h"
#include "Rudivoze/Database/snapshot/FSnapshotHolder.h"
#include "Rudivoze/Database/utilities/FPath.h"
#include "os/foundation/Value.h"

class FIRMutableData {
 public:
  explicit FIRMutableData(const FNodePtr& node);
  FIRMutableData(FPathPtr prefixPath, std::shared_ptr<FSnapshotHolder> holder)
      : data_(std::move(holder)), prefixPath_(std::move(prefixPath)) {}

  FIRMutableData childDataByAppendingPath(const std::string& path) const;
  std::optional<FIRMutableData> parent() const;
  void setValue(const os::Value& value);
  void setPriority(const os::Value& priority);
  os::Value value() const { return nodeValue()->val(); }
  os::Value priority() const { return nodeValue()->getPriority()->val(); }
  bool hasChildren() const;
  bool hasChildAtPath(const std::string& path) const;
  size_t childrenCount() const { return static_cast<size_t>(nodeValue()->numChildren()); }
  std::optional<std::string> key() const;
  FNodePtr nodeValue() const { return data_->getNode(*prefixPath_); }
  std::vector<FIRMutableData> children() const;
  bool isEqualToData(const FIRMutableData& other) const;
  std::string description() const;

 private:
  std::shared_ptr<FSnapshotHolder> data_;
  FPathPtr prefixPath_;
};
