// APMSessionReporter: the engine's session bookkeeping (session start, time-out,
// engagement). For now a call point: reporting can be switched, no session
// ever expires and nothing is recorded. The sessions work fills it in.
//
// What a caller may rely on: every operation is safe from the worker queue;
// none touches the database.
#pragma once

#include <memory>

class APMPersistedConfig;
class APMUserAttribute;

class APMSessionReporter {
 public:
  explicit APMSessionReporter(std::shared_ptr<APMPersistedConfig> persistedConfig);

  void setReportingEnabled(bool enabled);
  bool isReportingEnabled() const { return reportingEnabled_; }
  // No session is running, so none has expired.
  bool isSessionExpired() const;
  void extendSession();
  void updatePropertiesForNewSessionStart();
  std::shared_ptr<APMUserAttribute> sessionIDPropertyWithTimestamp(double timestamp) const;
  std::shared_ptr<APMUserAttribute> sessionNumberProperty() const;
  void setTimeoutSessionInterval(double seconds);
  void setMinimumSessionInterval(double seconds);

 private:
  std::shared_ptr<APMPersistedConfig> persistedConfig_;
  bool reportingEnabled_ = false;
};
