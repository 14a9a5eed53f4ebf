// FIRInstanceIDBackupExcludedPlist: one property-list file of the client (the
// check-in metadata, the key-pair creation times). It lives in a subdirectory
// of Application Support when that exists, otherwise in Documents; a file left
// in Documents by an earlier version is moved over. Every written file is
// flagged as excluded from backups, so a restored device does not inherit the
// installation's identity. Contents are cached after the first read or write.
//
// The list and its folder are reached through the folder held open, entered
// without following a link: a link at a folder's place is moved aside and
// named (I-IID006005); an entry at the list's name that is not the client's
// own (a link, a FIFO, a file with a second name, a folder, a file over the
// read bound) is never read, replaced or removed: it is moved aside and
// named once (I-IID006004), and the list reads as absent.
//
// Not thread-safe by itself: each owner uses it from one place at a time.
#pragma once

#include <optional>
#include <string>

#include "os/foundation/Error.h"
#include "os/foundation/OwnFile.h"
#include "os/foundation/Value.h"

enum FIRInstanceIDPlistDirectory : unsigned long {
  FIRInstanceIDPlistDirectoryDocuments = 1,
  FIRInstanceIDPlistDirectoryApplicationSupport = 2,
};

class FIRInstanceIDBackupExcludedPlist {
 public:
  FIRInstanceIDBackupExcludedPlist(std::string fileName, std::string subDirectoryName);

  bool writeDictionary(const os::Dictionary& dict, os::ErrorPtr* error = nullptr);
  bool deleteFile(os::ErrorPtr* error = nullptr);
  // The cached contents, read from the file on first use; nullopt without a
  // file (or when the file is not a dictionary). A read or look that failed
  // for another reason than absence (an I/O error, no memory, too many open
  // files) is no file: nullopt with `error` set, said in one line naming
  // the file and the system's reason (I-IID006006), nothing cached, and the
  // next call reads again. A caller never writes or makes anew what it
  // could not read.
  std::optional<os::Dictionary> contentAsDictionary(os::ErrorPtr* error = nullptr);
  // Whether anything stands at the list's name; false with `error` set
  // (and said) when the look itself failed.
  bool doesFileExist(os::ErrorPtr* error = nullptr) const;

  FIRInstanceIDPlistDirectory plistDirectory() const;
  std::string plistPathInDirectory(unsigned long directory) const;
  std::string pathWithName(const std::string& name, unsigned long directory) const;
  bool doesFileExistInDirectory(unsigned long directory, os::ErrorPtr* error = nullptr) const;
  static std::string supportedDirectory();

  bool fileInStandardDirectory() const { return fileInStandardDirectory_; }
  const std::string& fileName() const { return fileName_; }

 private:
  static std::optional<os::HeldFolder> holdFolder(const std::string& path,
                                                  os::ErrorPtr* error = nullptr);
  // Moves aside the entry `name` of `folder` (`kind`, not the client's own),
  // in one line; false when it stays there.
  static bool setAside(const os::HeldFolder& folder, const std::string& name,
                       const std::string& kind);
  bool moveToApplicationSupportSubDirectory(const std::string& subDirectoryName);
  // Says a read or look that failed for now, once until one succeeds.
  void sayUnreadable(const std::string& path, const os::ErrorPtr& error) const;

  bool fileInStandardDirectory_ = false;
  std::optional<os::Dictionary> cachedPlistContents_;
  mutable std::string unreadableSaid_;
  std::string fileName_;
  std::string subDirectoryName_;
};
