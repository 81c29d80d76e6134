// New GUID texts for request ids and similar: 36 upper-case characters in the groups 8-4-4-4-12,
// no braces.
#pragma once

#include <array>
#include <string>

namespace base {

// A random (version 4) GUID; the all-zero GUID when no random bytes can be had.
std::string NewGuidString();

// The text of a GUID given as its 16 bytes in field order: the first 32-bit part, the two
// 16-bit parts (each as numbers, high byte first), then the eight final bytes.
std::string FormatGuid(const std::array<unsigned char, 16>& bytes);

}  // namespace base
