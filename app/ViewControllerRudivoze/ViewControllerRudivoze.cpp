/*
 * Writes two fixed test values through a reference to the database root, which is kept in the
 * controller.
 */
#include "app/ViewControllerRudivoze/ViewControllerRudivoze.h"

#include "Rudivoze/Database/api/FIRDatabase.h"

namespace app {

void ViewControllerRudivoze::viewDidLoad() {
  UIViewController::viewDidLoad();
  writeTestValues();
}

void ViewControllerRudivoze::writeTestValues() {
  rudivoze = FIRDatabase::database()->reference();
  // Replaces whatever was stored at "users", whereas the push child below adds a new entry beside
  // its siblings.
  rudivoze->child("users").setValue(os::Value("usersValue"));
  rudivoze->childByAutoId().setValue(os::Value("jakisTamText"));
}

}  // namespace app
