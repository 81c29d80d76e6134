// Trimming and splitting plain text (settings files, sysfs values, skin attributes).
//
// Each caller names the characters it trims, because the formats differ on purpose: sysfs
// values end in NULs, INI and desktop files keep a vertical tab or form feed, skin attributes
// trim only spaces and tabs. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The characters std::isspace takes in the "C" locale.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// `text` without the leading and trailing characters found in `blanks`.
std::string_view Trim(std::string_view text, std::string_view blanks = kAsciiSpace);

enum class LineEnd {
  kKeepCr,  // split at '\n' only; a "\r\n" line keeps its '\r'
  kDropCr,  // split at '\n' and drop one '\r' before it
};

// The lines of `text`; a last line without '\n' counts, an empty text has no lines.
std::vector<std::string> SplitLines(std::string_view text, LineEnd end);

}  // namespace platform
