// Start-up and teardown of the controller.
#include "daemon/KapshoController.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/constants.h"
#include "daemon/CustomUpload.h"
#include "platform/foundation/DistributedNotificationCenter.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/UserNotificationCenter.h"

using namespace platform;

namespace {

// "Upload Host" names a host spoken to over http ("127.0.0.1:8451") or a whole origin
// ("https://user:token@images.example.org").
std::string uploadEndpointFor(std::string host) {
  while (!host.empty() && host.back() == '/') host.pop_back();
  return (host.find("://") == std::string::npos ? "http://" + host : host) + "/app_upload.php";
}

}  // namespace

void KapshoController::initialize() {
  NSUserDefaults::standardUserDefaults().registerDefaults(
      {{HasStatusItemKey, Value(true)},
       {ShowNotificationsKey, Value(ShowNotificationsModeNames[0])}});
}

KapshoController::KapshoController() {
  // The class initializer: once per process, however many controllers (or subclasses) follow.
  static std::once_flag initialized;
  std::call_once(initialized, initialize);
  // The upload host is read once, at start; a change takes effect at the next start.
  uploadEndpoint_ = uploadEndpointFor(NSUserDefaults::standardUserDefaults()
                                          .stringForKey(UploadHostKey)
                                          .value_or(DefaultUploadHost));
  // A failure raises out of the constructor: the members set up so far give themselves back,
  // in the teardown's order, before the exception leaves.
  setupRegex();
  setupImages();
  if (setupKQueue() < 0)
    NSException::raise("KQueueError",
                       stringWithFormat("Error setting up kqueue: %@", std::strerror(errno)));
  updateStatusItem();
  setupNotifications();
  NSDistributedNotificationCenter::defaultCenter().addObserver(
      this, [this](const NSNotification& notification) { showStatusNotification(notification); },
      ShowStatusItemNotificationName, std::nullopt);
  seenFiles_ = scanDirectory(scPath(), DT_REG);
}

// The teardown is the members' going, in the order of their declaration.
KapshoController::~KapshoController() = default;

void KapshoController::stopObserving() {
  NSDistributedNotificationCenter::defaultCenter().removeObserver(this);
  NSUserNotificationCenter& notifications =
      NSUserNotificationCenter::defaultUserNotificationCenter();
  if (notifications.delegate() == this) notifications.setDelegate(nullptr);
}
