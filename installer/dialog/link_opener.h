// Opens links that came from the maker's services (the support-group link) in the user's
// browser. Only http and https links are opened: a service reply must not be able to start a
// program or open a local file through the desktop's handlers.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace dialog {


// Opens a web link; false (and a log line) for anything else or when it cannot be handed on.
bool OpenServiceLink(const std::string& link);

// What hands a checked link to the desktop; by default "xdg-open" as the interactive user
// (an empty launcher restores that).
using LinkLauncher = std::function<bool(const std::string& link)>;
void SetLinkLauncher(LinkLauncher launcher);

}  // namespace dialog
