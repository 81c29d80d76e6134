/*
 * Computes MD5 through an OpenSSL digest context, fed in one call for memory or chunk by chunk
 * from a reader. Any failed step gives the text "null" instead of a digest.
 */
#include "base/text/md5.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "platform/text/hex.h"

namespace base {
namespace {

constexpr char kNull[] = "null";
constexpr std::size_t kChunk = 64 * 1024;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

MdCtx NewMd5() {
  MdCtx ctx(EVP_MD_CTX_new());
  // A context whose init failed is dropped, so callers only need to test for null.
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) ctx.reset();
  return ctx;
}

std::string Finish(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx, digest, &length) != 1) return kNull;
  return platform::BytesToHex(std::span<const unsigned char>(digest, length));
}

}  // namespace

std::string Md5Hex(const void* data, std::uint32_t size) {
  // A null pointer counts as no bytes, whatever the size.
  return Md5Hex(std::string_view(static_cast<const char*>(data), data == nullptr ? 0 : size));
}

std::string Md5Hex(std::string_view bytes) {
  MdCtx ctx = NewMd5();
  if (!ctx || EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1) return kNull;
  return Finish(ctx.get());
}

std::string Md5HexOfChunks(const ChunkReader& read) {
  MdCtx ctx = NewMd5();
  if (!ctx) return kNull;
  std::vector<char> buffer(kChunk);
  for (;;) {
    const ssize_t got = read(buffer.data(), buffer.size());
    if (got == 0) break;
    // Returns before Finish; the context is freed by its unique_ptr.
    if (got < 0) return kNull;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(got)) != 1) return kNull;
  }
  return Finish(ctx.get());
}

std::string FileMd5Hex(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kNull;
  // The descriptor is closed on both outcomes, digest or "null".
  std::string result = FileMd5Hex(fd);
  ::close(fd);
  return result;
}

std::string FileMd5Hex(int fd) {
  off_t offset = 0;
  // The offset is captured by reference, so each call goes on where the last pread ended: 64 KiB
  // from offset 0, then the next 64 KiB from offset 65536.
  return Md5HexOfChunks([fd, &offset](char* buffer, std::size_t size) {
    ssize_t got;
    do {
      got = ::pread(fd, buffer, size, offset);
    } while (got < 0 && errno == EINTR);
    if (got > 0) offset += got;
    return got;
  });
}

}  // namespace base
