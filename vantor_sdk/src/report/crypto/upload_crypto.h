// The body transform of the analytics upload: gzip, then AES-128-CBC under the process's
// session key (the key's 16 bytes are also the IV); the key travels RSA-wrapped (PKCS#1 v1.5,
// base64) in every packet. The collector answers under the same key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Vantor {

struct SessionKeyPair {
  std::string wrapped;  // 172 characters of standard base64: the "vnt_key" header value
  std::string key;      // 16 ASCII characters: AES key and IV
};

// Most bytes a reply body may inflate to; a larger one is refused.
inline constexpr size_t kMaxReplyPlaintext = 1 << 20;

// Initialises libcrypto now, so that its exit-time clean-up runs after the teardown of
// anything made later (the transport manager re-encodes packets while it stops).
void InitCryptoLibrary();

// The process's pair, made on the first call (concurrent first callers wait): a fresh random
// key wrapped under the upload public key, else the built-in pair.
const SessionKeyPair& GetSessionKeyPair();

// Tries to replace the pair with a fresh random key (upper-case hex); leaves it on any failure.
void MakeSessionKey(SessionKeyPair& pair);

// RSA PKCS#1 v1.5 encryption of the text under a PEM public key, base64-encoded; empty on failure.
std::string RsaEncryptBase64(std::string_view text, std::string_view public_key_pem);

// RFC 4648 base64, standard alphabet, no line breaks.
std::string Base64Encode(const uint8_t* bytes, size_t length);

// gzip + PKCS#7 + AES-128-CBC; nothing only when memory cannot be had.
std::optional<std::string> CompressAndEncrypt(std::string_view plaintext, std::string_view key);
std::optional<std::string> CompressAndEncrypt(std::string_view plaintext);

// AES-128-CBC over the whole blocks (an incomplete last block is dropped), then gunzip up to
// max_plain bytes (the padding behind the gzip member is ignored); nothing on failure.
std::optional<std::string> DecryptAndDecompress(std::string_view ciphertext, std::string_view key,
                                                size_t max_plain = kMaxReplyPlaintext);
std::optional<std::string> DecryptAndDecompress(std::string_view ciphertext);

// 1 success, -1 failure.
int GzipCompress(std::string_view in, std::string& out);
// 0 success, -1 failure (data error, no dictionary, more than max_out bytes).
int GzipDecompress(std::string_view in, std::string& out, size_t max_out);

}  // namespace Vantor
