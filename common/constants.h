// Names shared by the agent and the preference pane.
#pragma once

#include <array>
#include <string>

// The agent's bundle identifier, which also names its defaults domain.
extern const std::string DaemonBundleID;
// Whether the agent shows its status item (a boolean; absent means YES).
extern const std::string HasStatusItemKey;
extern const std::string ShowStatusItemNotificationName;
extern const std::string ShowStatusItemNotificationKey;

// The recent uploads, newest first: records of "url" and "date", and of the address that deletes
// the upload where its uploader gave one.
extern const std::string RecentImageUploadsKey;
extern const std::string RecentImageDeletionURLKey;

// The upload host ("127.0.0.1:8451") or origin ("https://user:token@images.example.org") of the
// built-in request; without it, DefaultUploadHost, the host the agent was built with.
extern const std::string UploadHostKey;
extern const std::string DefaultUploadHost;
// The custom uploader file each upload is sent through, read when the upload starts; absent or
// empty, the built-in request goes to the upload host. A destination (common/Destination.h) wins
// over it, so choosing a custom uploader file clears the destination.
extern const std::string CustomUploaderKey;
// When the agent tells of its uploads through desktop notifications (a string, absent means
// "auto"): "auto" while no tray shows its status item, "on" always, "off" never. The pane lists
// them in this order.
extern const std::string ShowNotificationsKey;
extern const std::array<std::string, 3> ShowNotificationsModeNames;
