// Text helpers of the analytics kit: the UTF-8 check every parameter value passes, and the
// ANSI fall-back for values that are not UTF-8.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Vantor::utils {

// A UTF-8 text with its number of code points. Assigning an invalid text throws
// std::invalid_argument("Invalid UTF-8 string\n") and keeps the previous value.
class Utf8String {
 public:
  Utf8String() = default;
  explicit Utf8String(std::string_view text) { Assign(text); }
  Utf8String& operator=(std::string_view text) {
    Assign(text);
    return *this;
  }
  const std::string& str() const { return text_; }
  std::size_t length() const { return length_; }

  // The validity rule (overlong two-byte leads 0xC0 and 0xC1 are accepted, surrogates and
  // values above U+10FFFF are not).
  static bool IsValid(std::string_view text);

 private:
  void Assign(std::string_view text);
  std::string text_;
  std::size_t length_ = 0;
};

// The value as it goes into a parameter map: empty and valid texts unchanged; anything else
// converted from the ANSI code page (KESTRIM_ANSI_CODEPAGE), or "Invalid UTF-8 String" when
// that gives nothing valid.
std::string EnsureUtf8(const std::string& text);

// The bytes read in the ANSI code page, as UTF-8, cut at the first NUL. Bytes the code page
// cannot read become U+FFFD.
std::string AnsiToUtf8(std::string_view bytes);

}  // namespace Vantor::utils
