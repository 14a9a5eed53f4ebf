// ANSLogger: the event analytics kit's console lines. log() and
// logWithLabel() print only in debug mode ("[Durudir] text",
// "[Durudir:label] text"); systemLog() always prints (the messages of
// attribute validation and file utilities that go straight to the system
// log). Lines go to standard error, each written whole and escaped there,
// exactly once (os::Strings::escapingStrayBytes): callers pass paths and
// system reasons as they are, never escaped.
#pragma once

#include <memory>
#include <mutex>
#include <string>

class ANSLogger {
 public:
  static std::shared_ptr<ANSLogger> sharedLogger();
  void log(const std::string& text);
  void logWithLabel(const std::string& label, const std::string& text);
  void internalLog(const std::string& line);
  bool debugMode() const;
  void setDebugMode(bool debugMode);

  // A line for the system log, printed whatever the debug mode.
  static void systemLog(const std::string& line);

 private:
  mutable std::mutex mu_;
  bool debugMode_ = false;
};
