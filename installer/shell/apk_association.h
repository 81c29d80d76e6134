// The association of ".apk" files with the product's launcher.
//
// The registry values as the Windows build writes them (ProgID "Kestrim.apk", its icon and two
// open verbs, user hive then machine hive), plus per hive a desktop entry with MimeType
// application/vnd.android.package-archive, made the default in that hive's mimeapps.list.
// Desktops watch mimeapps.list themselves, so no change notification is sent.
#pragma once

#include <string>
#include <string_view>

#include "base/registry/registry_access.h"

namespace installer::shell {

inline constexpr const char* kApkProgId = "Kestrim.apk";

// Nothing is changed and the result is false when the client type is neither 0 nor 2. Otherwise
// every write is attempted; true when the eight registry writes and the desktop entries with
// their defaults all succeeded.
bool RegisterApkAssociation();

// Makes ProgID the default value of "Software\Classes\.apk" in the hive unless it already is;
// `changed` is set when a write was attempted. True when the value holds the ProgID afterwards.
bool SetApkProgId(base::Hive hive, std::string_view prog_id, bool* changed);

// The launcher path (not quoted) and the options from 13, launch-proc-name KestrimStore.exe and
// local-install %1, as the registry's open command.
std::string BuildApkOpenCommand();

}  // namespace installer::shell
