// CLSMachOSlice: the facts of one architecture slice of an executable, read
// once when the object is made: its architecture name, UUID, linked dylibs
// and the version-min command's minimum OS and SDK versions.
//
// The object reads nothing from the slice's bytes after it is made, so it
// outlives the mapping (slice() still names the old address). `runningSlice()` describes the
// running program itself. An ELF slice has a UUID (its build id) and an architecture name, no
// dylibs and zero versions.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "macho/CLSMachO.h"

class CLSMachOSlice {
 public:
  explicit CLSMachOSlice(const CLSMachOSliceRecord& slice);

  static std::shared_ptr<CLSMachOSlice> runningSlice();
  static std::shared_ptr<CLSMachOSlice> initWithSlice(const CLSMachOSliceRecord& slice) {
    return std::make_shared<CLSMachOSlice>(slice);
  }

  const CLSMachOSliceRecord& slice() const { return slice_; }
  std::string architectureName() const;
  // 32 lower-case hex digits, or "" when the slice has no UUID.
  const std::string& uuid() const { return uuidString_; }
  // Load-dylib commands only (weak and re-exported ones are not listed).
  const std::vector<std::string>& linkedDylibs() const { return linkedDylibs_; }
  // From the last version-min command; 0.0.0 without one.
  CLSMachOVersion minimumOSVersion() const { return minimumOSVersion_; }
  CLSMachOVersion linkedSDKVersion() const { return linkedSDKVersion_; }

 private:
  CLSMachOSliceRecord slice_;
  std::string uuidString_;
  std::vector<std::string> linkedDylibs_;
  CLSMachOVersion minimumOSVersion_;
  CLSMachOVersion linkedSDKVersion_;
};
