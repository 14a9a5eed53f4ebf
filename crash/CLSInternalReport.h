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
// One thread at a time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/foundation/Value.h"

class CLSReportClaim;

class CLSInternalReport {
 public:
  static std::shared_ptr<CLSInternalReport> reportWithPath(const std::optional<std::string>& path);
  static std::shared_ptr<CLSInternalReport> initWithPath(const std::optional<std::string>& path);
  static std::shared_ptr<CLSInternalReport> initWithPath(
      const std::optional<std::string>& path,
      const std::optional<std::string>& executionIdentifier);

  const std::string& identifier() const { return identifier_; }
  const std::string& path() const { return path_; }
  void setPath(std::string path) { path_ = std::move(path); }
  void holdClaim(std::shared_ptr<CLSReportClaim> claim) { claim_ = std::move(claim); }

  std::string directoryName() const;
  std::string pathForContentFile(const std::string& name) const;
  std::string metadataPath() const;
  std::string binaryImagePath() const;

  // At least one of the files a report is sent for exists.
  bool needsToBeSubmitted() const;
  // At least one crash file exists.
  bool isCrash() const;
  bool checkExistenceOfAtLeastOnceFileInArray(const std::vector<std::string>& names) const;
  static const std::vector<std::string>& crashFilenames();
  static const std::vector<std::string>& submittableFilenames();
  // block(path) for each crash file name, in list order, whether it exists or not.
  void enumerateSymbolicatableFilesInContent(
      const std::function<void(const std::string& path)>& block) const;
  static std::optional<os::Array> readCLSFileAtPath(const std::string& path);

  const os::Array& metadataSections();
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
  std::optional<std::string> metadataString(size_t section, const char* object, const char* key);

  std::string identifier_;
  std::string path_;
  std::optional<os::Array> metadataSections_;
  std::shared_ptr<CLSReportClaim> claim_;
};
