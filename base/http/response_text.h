// Turning a response body into text the way the second client does: UTF-8 when the charset
// starts with "utf-8" (any case), otherwise the ANSI code page (KESTRIM_ANSI_CODEPAGE, GBK by
// default); the text ends at the first NUL. Invalid sequences become U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string DecodeResponseText(std::string_view body, std::string_view charset);

}  // namespace base
