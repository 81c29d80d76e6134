// Conversion between UTF-8 (the installer's text), UTF-16 (registry string data) and the "ANSI"
// code page of the Windows build, which is a setting here: KESTRIM_ANSI_CODEPAGE, default "GBK",
// converted through iconv.
//
// None of them fails: an empty input gives an empty output, an invalid UTF-8 sequence or an
// unpaired surrogate becomes U+FFFD, and a character the ANSI code page lacks becomes "?".
#pragma once

#include <string>
#include <string_view>

namespace base {

std::u16string Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::u16string_view text);
std::string WideToAnsi(std::u16string_view text);

}  // namespace base
