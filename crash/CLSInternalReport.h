// CLSInternalReport: one report directory (the record files of one launch)
// seen as an object, with the values of its metadata that the report's
// lifecycle needs.
//
// What a caller may rely on:
//  - The identifier is the launch's session identifier from
//    "metadata.clsrecord"; a report whose metadata gives none (a launch that
//    died before its metadata was written whole) takes its directory's name,
//    which is that same identifier, so its crash files are still handled.
//  - The metadata sections are read once, on first use, and then kept.
//  - Values that are missing from the files are answered as none.
//  - A report may keep its folder's hold (CLSReportClaim): the hold lasts
//    as long as the report object.
//  - Its files are reached through its folder held open (folder()): the
//    claim's, else the folder at path() opened at the first use (a link
//    there is not followed) and kept. A rename of the folder, or its path
//    swapped for a link, changes nothing about what the report reads; the
//    path is only what lines name it by.
// One thread at a time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "os/foundation/OwnFile.h"
#include "os/foundation/Value.h"

class CLSReportClaim;

class CLSInternalReport {
 public:
  static std::shared_ptr<CLSInternalReport> reportWithPath(const std::optional<std::string>& path);
  // The report of the folder `claim` holds (taken with takeFolder at
  // `path`), read through that folder from the start.
  static std::shared_ptr<CLSInternalReport> reportWithClaim(const std::string& path,
                                                            std::shared_ptr<CLSReportClaim> claim);
  static std::shared_ptr<CLSInternalReport> initWithPath(const std::optional<std::string>& path);
  static std::shared_ptr<CLSInternalReport> initWithPath(
      const std::optional<std::string>& path,
      const std::optional<std::string>& executionIdentifier);

  const std::string& identifier() const { return identifier_; }
  const std::string& path() const { return path_; }
  void setPath(std::string path);
  // Keeps the hold; a folder's claim (takeFolder) becomes the folder the
  // report's files are reached through.
  void holdClaim(std::shared_ptr<CLSReportClaim> claim);
  // The folder the report's files are reached through (null, with
  // `error`, when it cannot be opened: its path is not a folder).
  std::shared_ptr<os::HeldFolder> folder(os::ErrorPtr* error = nullptr) const;
  // Whether path() still names that folder (a link there not followed):
  // false when nothing or something else stands there; nothing, with
  // `error` (naming the path looked at), when the folder could not be
  // opened or the look failed (too many open files, an I/O error), which
  // tells neither.
  std::optional<bool> folderIsAtPath(os::ErrorPtr* error) const;
  // The sections of the record `name` read through folder(); none when it
  // cannot be read or holds none (`error` says why when it cannot be read).
  std::optional<os::Array> readContentFile(const std::string& name,
                                           os::ErrorPtr* error = nullptr) const;
  // Removes, through folder(), each file of the report's own in it (a
  // regular file with one link); what else stands there is left. For a
  // report whose path no longer names its folder. Answers how many it
  // could not remove, each said in a line; a folder that could not be
  // opened or listed for now (not absent) counts as one, said in a line,
  // with nothing removed.
  size_t removeOwnFilesThroughFolder() const;

  std::string directoryName() const;
  std::string pathForContentFile(const std::string& name) const;
  std::string metadataPath() const;
  std::string binaryImagePath() const;

  // At least one of the files a report is sent for exists (whatever
  // stands at its name, not followed). False also when a look failed for
  // another reason than absence (too many open files, an I/O error): then
  // `error` says why, naming the folder or the file, and the report is not
  // known to hold nothing.
  bool needsToBeSubmitted(os::ErrorPtr* error = nullptr) const;
  // The entries of its folder that the report's work named in a line as
  // not the report's own (each is left as it is, and named once).
  void noteNamedEntry(const std::string& name) const { namedEntries_.insert(name); }
  const std::set<std::string>& namedEntries() const { return namedEntries_; }
  // The folder holds a record of the report's own (a regular ".clsrecord"
  // file): false for a folder emptied once it was sent. False also when
  // the folder could not be opened or listed for another reason than
  // absence: then `error` says why.
  bool holdsRecords(os::ErrorPtr* error = nullptr) const;
  // At least one crash file exists.
  bool isCrash() const;
  bool checkExistenceOfAtLeastOnceFileInArray(const std::vector<std::string>& names,
                                              os::ErrorPtr* error = nullptr) const;
  static const std::vector<std::string>& crashFilenames();
  static const std::vector<std::string>& submittableFilenames();
  // block(path) for each crash file name, in list order, whether it exists or not.
  void enumerateSymbolicatableFilesInContent(
      const std::function<void(const std::string& path)>& block) const;
  static std::optional<os::Array> readCLSFileAtPath(const std::string& path);
  // Whether `error` (from a look into a report's folder) says nothing of
  // what is there: not absence (ENOENT), not something else than a file or
  // folder of the report's own standing there, but a failure of the look
  // itself (too many open files, no memory, an I/O error, EINTR). What it
  // looked for may well be there: nothing is to be decided from it.
  static bool failedForNow(const os::ErrorPtr& error);

  // Read once; a read that failed for another reason than absence (too
  // many open files, an I/O error) is not kept: the sections are empty
  // this time, metadataError() says why, and the next use reads again.
  const os::Array& metadataSections();
  const os::ErrorPtr& metadataError() const { return metadataError_; }
  std::optional<std::string> APIKey();
  std::optional<std::string> bundleVersion();
  std::optional<std::string> bundleShortVersionString();
  std::optional<std::string> OSVersion();
  std::optional<std::string> OSBuildVersion();
  std::optional<os::Date> dateCreated();
  std::optional<os::Date> crashedOnDate() const;
  std::optional<os::Date> timeFromCrashContentFile(const std::string& name,
                                                   const std::string& sectionName) const;
  std::optional<os::Dictionary> customKeys() const { return std::nullopt; }

 private:
  CLSInternalReport(std::string path, std::string identifier)
      : identifier_(std::move(identifier)), path_(std::move(path)) {}
  static std::shared_ptr<CLSInternalReport> identified(const std::string& path,
                                                       std::shared_ptr<CLSReportClaim> claim);
  bool contentFileExists(const std::string& name, os::ErrorPtr* error) const;
  std::optional<std::string> metadataString(size_t section, const char* object, const char* key);

  std::string identifier_;
  std::string path_;
  std::optional<os::Array> metadataSections_;
  os::ErrorPtr metadataError_;
  os::Array noSections_;
  std::shared_ptr<CLSReportClaim> claim_;
  mutable std::shared_ptr<os::HeldFolder> folder_;
  mutable std::set<std::string> namedEntries_;
};
