// UTF-8 (the program's text) to and from UTF-16 (registry string data, the "wide" texts of the
// Windows build). Neither fails: an ill-formed UTF-8 sequence or an unpaired surrogate becomes
// U+FFFD, as the Windows converters do without flags.
#pragma once

#include <string>
#include <string_view>

namespace platform {

std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace platform
