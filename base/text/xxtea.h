// Encryption of the values kept in the local configuration table and in the product's "Env"
// registry key: XXTEA over a 16-byte key, the plain length in a last word, then Base64.
//
// The key is the first 16 bytes of the key text, zero-padded; a NUL ends it early. Every failure
// (empty input, malformed Base64, a length word out of range) gives the empty text, which the
// callers treat as a missing value.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string XxteaEncryptBase64(std::string_view key, std::string_view plain);
std::string XxteaDecryptBase64(std::string_view key, std::string_view base64);

}  // namespace base
