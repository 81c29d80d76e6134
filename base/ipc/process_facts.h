// Facts about the own process that packets and reply channels carry.
#pragma once

#include <cstdint>
#include <string>

namespace ipc {

// A new GUID text: upper-case hexadecimal groups 8-4-4-4-12, no braces (random, version 4).
std::string NewGuidText();

// The running executable's file name, without its folder.
std::string OwnExecutableName();

// Microseconds since 1970-01-01 UTC.
uint64_t NowMicros();

}  // namespace ipc
