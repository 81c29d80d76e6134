// Standard Base64 ("A-Z", "a-z", "0-9", "+", "/", "=" padding, no line breaks).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

std::string Base64Encode(std::string_view bytes);

// Strict: the length is a multiple of 4, every character is of the alphabet, and "=" appears
// only as the last one or two characters. Anything else gives nothing.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace base
