// CLSSymbolResolver: names the addresses of a report's stack traces at a
// later launch. The report's binary images (as recorded at crash time) place
// an address in an image; the image is found among those loaded now by its
// UUID (the build id here), the address is moved to where that image is
// loaded now and named by the dynamic linker's symbol information.
//
// What a caller may rely on:
//  - An address in an image that is not loaded now, or in no recorded image,
//    is left as it is (false).
//  - A return address exactly at a symbol's start is looked up 2 bytes lower,
//    so a call at the very end of a function names that function.
//  - Lookups of one UUID among the loaded images are made once per resolver.
// One resolver per report; one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crash/CLSBinaryImage.h"
#include "crash/CLSStackFrame.h"
#include "os/foundation/OwnFile.h"
#include "os/foundation/Value.h"

class CLSSymbolResolver {
 public:
  // True when the file had at least one readable line.
  bool loadBinaryImagesFromFile(const std::string& path);
  // The same, for the record `name` of a report's folder held open;
  // `error` tells why nothing was read when the read itself failed.
  bool loadBinaryImages(const os::HeldFolder& folder, const std::string& name,
                        os::ErrorPtr* error = nullptr);
  // The recorded image (a dictionary with "base", "size", "uuid", "path")
  // whose range holds the address, or null.
  const os::Value* loadedBinaryImageForPC(uint64_t pc) const;
  // True when an image with that UUID is loaded in the running process.
  bool fillInImageDetails(CLSBinaryImageDetails* details, const std::string& uuid);
  // A return address equal to a symbol's start is lowered by 2 first (it
  // follows a call that does not return, at the end of the function before);
  // a program counter (a thread's first frame) is taken as it is.
  bool updateStackFrame(CLSStackFrame& frame, bool returnAddress = true);
  std::shared_ptr<CLSStackFrame> frameForAddress(uint64_t address);

  const std::vector<os::Value>& binaryImages() const { return binaryImages_; }

 private:
  // Takes the images of the sections read; false when there are none.
  bool addBinaryImages(const std::optional<os::Array>& sections, const os::ErrorPtr& error,
                       const std::string& path, int readable);

  std::vector<os::Value> binaryImages_;
  std::map<std::string, std::optional<CLSBinaryImageDetails>, std::less<>> loadedNow_;
};
