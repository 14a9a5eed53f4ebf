// The engine's reaction to the app's life (becoming active, resigning,
// entering the foreground) and its background task. Call points: the app
// counts as inactive and no background task is held; the app-life work fills
// them in.
#include "measurement/engine/APMMeasurementEngine.h"

void APMMeasurementEngine::swapBackgroundTaskWithNewTaskID(int64_t taskID) {
  backgroundTaskID_ = taskID;
}

void APMMeasurementEngine::endBackgroundTask() {}

void APMMeasurementEngine::observeApplicationNotifications() {}

void APMMeasurementEngine::handleAppDidBecomeActiveEvent() {}

void APMMeasurementEngine::handleAppWillResignActiveEvent() {}

void APMMeasurementEngine::handleAppWillEnterForegroundNotification() {}
