// CLSBetaControllerDelegate: what the beta controller (CLSBetaController.h)
// asks of the one that starts it. The controller holds it weakly and asks
// it at every use.
#pragma once
#include <optional>
#include <string>

#include "crash/CLSSettings.h"

class CLSBetaControllerDelegate {
 public:
  virtual ~CLSBetaControllerDelegate() = default;
  virtual std::optional<std::string> APIKeyForBetaController() = 0;
  virtual CLSSettings settingsForBetaController() = 0;
};
