// The trailer that carries the install JSON at the end of the installer's executable file.
//
//   ... program image ... | JSON area (json_length bytes, may end in 0x00 padding) | trailer (40 bytes)
//
// Trailer, little-endian: magic u16 0x0EF4 | json_length u32 (never 0) | MD5 of the whole JSON
// area as 32 hexadecimal characters (either case) | 0x00 | one reserved byte.
// The install text is the JSON area up to its first 0x00 byte.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace installer::trailer {

inline constexpr std::size_t kTrailerSize = 40;
inline constexpr uint16_t kMagic = 0x0EF4;
inline constexpr std::size_t kMd5Offset = 6;
inline constexpr std::size_t kMd5Length = 32;

// The trailer for a JSON area with the given MD5 text (32 hexadecimal characters).
std::array<unsigned char, kTrailerSize> MakeTrailer(uint32_t json_length, std::string_view md5_hex);

// Why a file holds no usable install text; the text is the log line of each case.
struct ReadFailure {
  std::string message;
};

// The install text of the file at `path`, or the reason there is none: "GetFileSizeEx failed.",
// "ReadFile read magic block failed.", "compare magic failed.", "ReadFile failed." or
// "install json md5 mismatch". The JSON length is checked against the file size before any
// allocation.
std::variant<std::string, ReadFailure> ReadInstallText(const std::filesystem::path& path);

}  // namespace installer::trailer
