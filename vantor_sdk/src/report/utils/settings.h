// Built-in values of the analytics upload that a deployment or a test can redirect
// (KESTRIM_* settings, built-in value as default).
#pragma once

#include <cstdint>
#include <string>

namespace Vantor::utils {

// KESTRIM_COLLECTOR_HOST: the analytics collector's host name.
std::string CollectorHost();
// KESTRIM_COLLECTOR_PORT: its TCP port (8081); an unusable value gives 8081.
uint16_t CollectorPort();
// KESTRIM_UPLOAD_PUBLIC_KEY: the collector's RSA public key (PEM SubjectPublicKeyInfo).
std::string UploadPublicKey();
// KESTRIM_DEFAULT_SESSION_KEY: the built-in session key (16 lower-case hex characters).
std::string DefaultSessionKey();
// KESTRIM_DEFAULT_WRAPPED_SESSION_KEY: that key wrapped under the public key (172 characters).
std::string DefaultWrappedSessionKey();

}  // namespace Vantor::utils
