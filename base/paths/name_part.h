// Texts from outside (the caller's app id, for example) that become part of a file or folder
// name in the product temporary folder. Such a name must stay one plain entry of the folder it
// is made in: a text that could step out of it or confuse the file system is refused, and the
// caller then makes no file at all. Pure function, any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

inline constexpr std::size_t kMaxNamePartLength = 128;

// True for a non-empty text of at most kMaxNamePartLength bytes without "/", "\", "..", NUL or
// other control characters.
bool IsSafeNamePart(std::string_view text);

}  // namespace base
