// Desktop entries (freedesktop.org desktop-entry files): the stand-in for Windows shortcuts and
// for the shell's registration of a URL scheme or a file type.
//
// The Exec line is built from an argument vector: every argument is quoted by the desktop-entry
// rules (double quotes; ", `, $ and \ escaped with a backslash; % doubled), then the line is
// escaped as a string value (\\, \n, \t, \r). A field code (%u, %f) is appended unquoted.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::desktop {

struct DesktopEntry {
  std::string name;
  std::vector<std::string> exec;  // program and arguments, as they are to arrive
  std::string field_code;         // "%u", "%f" or empty
  std::string icon;
  std::vector<std::string> mime_types;
  bool no_display = false;
};

// One argument of an Exec line, quoted.
std::string QuoteExecArgument(std::string_view argument);
// The Exec line before string-value escaping.
std::string BuildExecLine(const std::vector<std::string>& argv, std::string_view field_code);
// The whole file text ("[Desktop Entry]", Type=Application, ...).
std::string FormatDesktopEntry(const DesktopEntry& entry);

// Writes the entry as `path`, making missing folders (platform::ReplaceFile of
// platform/file/user_space.h: in the user's space nothing is followed). Desktop shortcuts are made executable (0755),
// which desktops ask of launchers on the desktop; menu entries use 0644.
bool WriteDesktopEntry(const std::filesystem::path& path, const DesktopEntry& entry, unsigned mode);

// The Exec line of a desktop-entry file split back into its arguments (field codes dropped),
// or nothing when the file is not a regular desktop-entry file with a well-formed Exec line.
std::optional<std::vector<std::string>> ReadExecArguments(const std::filesystem::path& path);

// Parses an Exec value (after string-value unescaping) into arguments; nothing when malformed.
std::optional<std::vector<std::string>> ParseExecLine(std::string_view line);

}  // namespace platform::desktop
