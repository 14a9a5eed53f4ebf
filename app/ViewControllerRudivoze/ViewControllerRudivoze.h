// ViewControllerRudivoze: the database check screen. Each time its view
// loads it writes "usersValue" at "users" of the default database's root and
// "jakisTamText" at a new push child of the root, without waiting for either
// write. Nothing in the app's navigation opens it: the program option
// --open-screen ViewControllerRudivoze pushes it over the start screen.
// Main thread only.
#pragma once

#include <optional>

#include "Rudivoze/Database/api/FIRDatabaseReference.h"
#include "os/ui/UIViewController.h"

namespace app {

class ViewControllerRudivoze : public os::ui::UIViewController {
 public:
  std::optional<FIRDatabaseReference> rudivoze;

  void viewDidLoad() override;

 private:
  void writeTestValues();
};

}  // namespace app
