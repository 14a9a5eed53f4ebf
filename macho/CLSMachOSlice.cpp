/*
 * Collects the facts of one architecture slice in its constructor, in one pass over the load
 * commands after the UUID lookup. Later calls need only the stored copies and the slice record.
 */
#include "macho/CLSMachOSlice.h"

CLSMachOSlice::CLSMachOSlice(const CLSMachOSliceRecord& slice) : slice_(slice) {
  uint8_t uuid[16];
  if (CLSMachOSliceUUID(&slice_, uuid)) uuidString_ = CLSMachOUUIDString(uuid);
  CLSMachOSliceEnumerateLoadCommands(
      &slice_, [this](uint32_t command, uint32_t size, const uint8_t* bytes) {
        switch (command) {
          case kCLSLoadCommandLoadDylib:
            if (const char* name = CLSMachODylibNameFromLoadCommand(bytes, size)) {
              // Copies the name, which otherwise points into the slice's own bytes.
              linkedDylibs_.emplace_back(name);
            }
            break;
          case kCLSLoadCommandVersionMinMacOS:
          case kCLSLoadCommandVersionMinIOS:
          case kCLSLoadCommandVersionMinTVOS:
          case kCLSLoadCommandVersionMinWatchOS:
            // The two versions end at byte 16. A shorter command would decode as 0.0.0 and
            // overwrite versions already found.
            if (size >= 16) {
              minimumOSVersion_ = CLSMachOMinimumOSVersionFromLoadCommand(bytes, size);
              linkedSDKVersion_ = CLSMachOSDKVersionFromLoadCommand(bytes, size);
            }
            break;
          default:
            break;
        }
      });
}

std::shared_ptr<CLSMachOSlice> CLSMachOSlice::runningSlice() {
  return std::make_shared<CLSMachOSlice>(CLSMachOExecutableHeader());
}

std::string CLSMachOSlice::architectureName() const {
  return CLSMachOSliceArchitectureName(&slice_);
}
