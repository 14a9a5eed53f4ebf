#include "app/CustomAlertFactory/CustomAlertFactory.h"

#include "os/ui/CosmosView.h"
#include "os/ui/UIImage.h"

namespace app {

std::string& CustomAlertFactory::ratingAlertTitle = *new std::string("How do you like it?");
std::string& CustomAlertFactory::messageAlertTitle = *new std::string("Your opinion is important.");
std::string& CustomAlertFactory::messageAlertMessage =
    *new std::string("Tell us what we can do better!");

os::ui::UIAlertControllerPtr CustomAlertFactory::makeRatingAlert(
    std::function<void(double)> callback) {
  using namespace os::ui;
  auto alert = UIAlertController::alertControllerWithTitle(std::nullopt, std::nullopt,
                                                           UIAlertControllerStyle::Alert);
  alert->setMessage("");
  alert->setTitle(ratingAlertTitle);

  auto stars = std::make_shared<CosmosView>(CGRect{0, 0, 0, 60});
  stars->setContentMode(UIViewContentMode::Center);
  stars->setRating(0);
  auto& settings = stars->settings();
  settings.starSize = 30;
  settings.starMargin = 20;
  settings.filledImage = UIImage::imageNamed("rateFull");
  settings.emptyImage = UIImage::imageNamed("rateEmpty");
  stars->invalidateIntrinsicContentSize();

  auto box = alert->view();
  box->addSubview(stars);
  stars->autoPinEdge(ALEdge::Left, ALEdge::Left, box, 30);
  stars->autoPinEdge(ALEdge::Right, ALEdge::Right, box, -30);
  stars->autoPinEdge(ALEdge::Top, ALEdge::Top, box, 60);
  stars->autoPinEdge(ALEdge::Bottom, ALEdge::Bottom, box, -100);

  alert->addAction(UIAlertAction::actionWithTitle(
      "Ok", UIAlertActionStyle::Default,
      [callback = std::move(callback), stars](const UIAlertActionPtr&) {
        if (callback) callback(stars->rating());
      }));
  alert->addAction(UIAlertAction::actionWithTitle("Cancel", UIAlertActionStyle::Cancel, nullptr));
  return alert;
}

os::ui::UIAlertControllerPtr CustomAlertFactory::makeMessageAlert(std::function<void()> callback) {
  using namespace os::ui;
  auto alert = UIAlertController::alertControllerWithTitle(messageAlertTitle, messageAlertMessage,
                                                           UIAlertControllerStyle::Alert);
  auto cancel = UIAlertAction::actionWithTitle("Cancel", UIAlertActionStyle::Cancel, nullptr);
  auto message =
      UIAlertAction::actionWithTitle("Message", UIAlertActionStyle::Default,
                                     [callback = std::move(callback)](const UIAlertActionPtr&) {
                                       if (callback) callback();
                                     });
  alert->addAction(cancel);
  alert->addAction(message);
  return alert;
}

}  // namespace app
