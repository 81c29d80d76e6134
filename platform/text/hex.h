// Bytes as hexadecimal text: digests (upper case, as the package and trailer checks compare
// them), machine ids and MAC hashes (lower case, as the stored profile holds them), fresh file
// names. Pure functions; any thread. The crash log keeps its own digit writer because it must
// not allocate inside a signal handler.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace platform {

enum class HexCase { kUpper, kLower };

// Two digits per byte, high nibble first.
std::string BytesToHex(std::string_view bytes, HexCase letters = HexCase::kUpper);
std::string BytesToHex(std::span<const unsigned char> bytes, HexCase letters = HexCase::kUpper);

}  // namespace platform
