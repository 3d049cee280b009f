// Desktop notifications through the freedesktop notification service on the session bus.
#pragma once

#include <optional>
#include <string>

typedef struct _GVariant GVariant;

namespace host {

// The arguments of the service's Notify call for a new notification (a floating reference).
GVariant* notification_arguments(const std::string& app_name, const std::string& title, const std::string& body);

// Shows a notification and waits for the service's answer (at most 5 s); answers the failure's
// text, or nothing when it was shown. Any thread but the main one.
std::optional<std::string> show_notification(const std::string& app_name, const std::string& title,
                                             const std::string& body);

}  // namespace host
