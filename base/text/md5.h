// MD5 digests as upper-case hexadecimal of memory and of files. The package and trailer checks
// compare these texts with expected digests without regard to case.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace base {

// The 32-character digest text.
std::string Md5Hex(const void* data, std::uint32_t size);
std::string Md5Hex(std::string_view bytes);

// The digest of the file's bytes, read through a 64 KiB buffer; "null" when the file cannot be
// opened or a read fails part-way (a digest of part of a file would pass for a different file).
std::string FileMd5Hex(const std::filesystem::path& path);
// The same for the file open on `fd`, read with pread(2) from its first byte to its end: the
// descriptor's offset neither matters nor moves, so the digest covers what a later reader of the
// same descriptor reads from offset 0.
std::string FileMd5Hex(int fd);

// The digest of what `read` hands out until it returns 0; "null" when it returns a negative
// number. `read` fills at most `size` bytes of `buffer` like read(2).
using ChunkReader = std::function<ssize_t(char* buffer, std::size_t size)>;
std::string Md5HexOfChunks(const ChunkReader& read);

}  // namespace base
