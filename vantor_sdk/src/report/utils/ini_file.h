// INI files in the Windows layout ("[section]" lines, "key=value" lines, CR LF), read and
// written the way the Windows private-profile functions do it: section and key names match
// without regard to ASCII case, names and values are trimmed, a value in matching quotes loses
// them, a written key replaces its line in place or is added at the end of its section, a
// missing section is added at the end of the file.
//
// A file is rewritten whole through a temporary file and a rename (handed to the interactive
// user), so a reader never sees half of it. A link, a FIFO or a file not the user's own under
// the file's name is neither followed nor replaced: the write fails and leaves it alone. A file
// that already holds exactly the text a write would give is left as it is.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace Vantor::utils {

// Values longer than this come back cut, as from a read buffer of 259 units.
constexpr std::size_t kIniValueRoom = 258;

// The value of key in section; nothing when the file, the section or the key is missing.
std::optional<std::string> IniReadValue(const std::filesystem::path& file, const std::string& section,
                                        const std::string& key);

// section -> key -> value
using IniValues = std::map<std::string, std::map<std::string, std::string>>;

// Writes every value into the file (created when missing); false when it cannot be written.
bool IniWriteValues(const std::filesystem::path& file, const IniValues& values);

// The same on a file's text (for the rewrite, and for tests).
std::optional<std::string> IniFindValue(const std::string& text, const std::string& section, const std::string& key);
std::string IniApplyValues(const std::string& text, const IniValues& values);

}  // namespace Vantor::utils
