// CLSMachOBinary: an executable file on disk, mapped for as long as the
// object lives, with one CLSMachOSlice per architecture slice in file order.
//
//  - MachOBinaryWithPath() and initWithURL() answer nullptr when the file
//    cannot be opened and mapped (missing, shorter than 16 bytes, not a
//    regular file) or the URL is not a file URL.
//  - instanceIdentifier() is the SHA-1 (40 lower-case hex digits) of the
//    slices' UUID strings concatenated in the order of their architecture
//    names; it does not depend on the order of the slices in the file.
//  - Not for use from several threads at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "macho/CLSMachO.h"
#include "macho/CLSMachOSlice.h"

class CLSMachOBinary {
 public:
  ~CLSMachOBinary();
  CLSMachOBinary(const CLSMachOBinary&) = delete;
  CLSMachOBinary& operator=(const CLSMachOBinary&) = delete;

  static std::shared_ptr<CLSMachOBinary> MachOBinaryWithPath(const std::string& path);
  // `url` is a "file://" URL or an absolute path.
  static std::shared_ptr<CLSMachOBinary> initWithURL(const std::string& url);

  const std::string& URL() const { return url_; }
  const std::string& path() const { return path_; }
  const std::vector<std::shared_ptr<CLSMachOSlice>>& slices() const { return slices_; }
  const std::string& instanceIdentifier();
  // block(uuid string, architecture name) per slice, in slice order.
  void enumerateUUIDs(const std::function<void(const std::string& uuid,
                                               const std::string& architecture)>& block) const;
  // The first slice with that architecture name, or nullptr.
  std::shared_ptr<CLSMachOSlice> sliceForArchitecture(const std::string& architecture) const;
  // The path of a "file://" URL or of an absolute path; "" for anything else.
  static std::string pathFromURL(const std::string& url);
  // SHA-1 of the UTF-8 bytes of `text`, 40 lower-case hex digits.
  static std::string hashNSString(const std::string& text);

 private:
  CLSMachOBinary() = default;

  std::string url_;
  std::string path_;
  CLSMachOMappedFile file_;
  std::vector<std::shared_ptr<CLSMachOSlice>> slices_;
  std::optional<std::string> instanceIdentifier_;
};
