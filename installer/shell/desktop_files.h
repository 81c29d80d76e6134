// Where the desktop side of the shell integration lives: the launcher that every entry starts,
// the handler entries of the URL scheme and of ".apk" files and the mimeapps.list files that
// make them the defaults.
#pragma once

#include <filesystem>
#include <string>

#include "base/registry/registry_access.h"

namespace installer::shell {

// "KestrimLauncher.exe" in the client's current folder (created when missing).
std::filesystem::path LauncherPath();

// Whether the desktop entry `entry` may be written to start `program`: the program passes the
// rule for what root runs (platform::RootFolder::OpenProgram) now. Any user of the machine
// starts what a machine-wide entry names, and the person what a desktop entry names, so one
// for a program another user may change, or a missing one, is not written; that is logged.
bool EntryProgramPasses(const std::filesystem::path& program, const std::string& entry);

// Desktop-file ids of the handler entries.
inline constexpr const char* kUrlHandlerId = "kestrim-url-handler.desktop";
inline constexpr const char* kApkHandlerId = "kestrim-apk-handler.desktop";
inline constexpr const char* kApkMimeType = "application/vnd.android.package-archive";

// The applications folder of a hive: the user's menu folder for HKCU, the machine-wide one
// (/usr/local/share/applications) otherwise.
std::filesystem::path ApplicationsFolder(base::Hive hive);
// The mimeapps.list a hive's defaults go to: the user's configuration folder for HKCU, the
// machine-wide applications folder otherwise.
std::filesystem::path MimeAppsList(base::Hive hive);

// Makes the handler entry `desktop_id` the default of `mime_type` in the hive's mimeapps.list.
// A list that cannot be read is left alone and logged: the association then rests on the
// entry's own MimeType line, and that counts as done. False when the list cannot be written.
bool MakeDefaultHandler(base::Hive hive, const std::string& mime_type, const std::string& desktop_id);

}  // namespace installer::shell
