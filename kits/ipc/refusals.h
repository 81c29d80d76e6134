// What the transport refuses, told to the program's log.
//
// In the Local namespace (the person's space) a peer or a dead socket of another user is left
// alone, and so is a link or a non-folder where a folder or lock file should be; in Global a
// step of root's runtime tree its rule refuses. The program's log hears of each once per
// process and line (a refusal met at every send would otherwise fill the log), also of those
// the person's process met for root. Any thread may call these.
#pragma once

#include <filesystem>
#include <string>

#include "platform/file/user_space.h"

namespace kits::ipc {

// Where refusals go; none until set. `log` must be safe to call from any thread.
void SetRefusalLog(void (*log)(const std::string& line));

// Tells the log `line` unless it was told already.
void TellRefusal(const std::string& line);

// The namespace folder `inside` (see platform::HoldNamespaceFolder); a folder refused there (a
// link, not the user's, not a folder; in Global a step of root's runtime tree its rule refuses)
// is told, a missing one is not.
platform::HeldFolder HoldFolder(bool global, const std::filesystem::path& inside, bool create);

}  // namespace kits::ipc
