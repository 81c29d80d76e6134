/*
 * Settles the system trust once: when the CA folder holds at least one hashed name, only the
 * folder is kept for per-issuer lookup; otherwise the bundle is parsed into a certificate stack.
 * AddSystemTrust then puts that stack and folder into each connection's store.
 */
#include "kits/curl/system_trust.h"

#include <dirent.h>

#include <cctype>
#include <cstring>

namespace kits::curl {
namespace {

// "<eight hex digits>.<digit>", the names OpenSSL's per-issuer lookup opens.
bool IsHashedName(const char* name) {
  for (int i = 0; i < 8; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return name[8] == '.' && std::isdigit(static_cast<unsigned char>(name[9]));
}

bool HasHashedNames(const char* folder) {
  DIR* dir = opendir(folder);
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = readdir(dir)) {
    if (IsHashedName(entry->d_name)) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace

SystemTrust LoadSystemTrust(const char* bundle, const char* folder) {
  SystemTrust trust;
  if (folder != nullptr) trust.folder = folder;
  // A folder with hashed names returns early and leaves certs null, so the bundle is never parsed.
  if (folder != nullptr && HasHashedNames(folder)) return trust;
  X509_STORE* loaded = X509_STORE_new();
  if (loaded != nullptr && bundle != nullptr) X509_STORE_load_file(loaded, bundle);
  // The stack holds its own references to the certificates, so freeing the temporary store below
  // leaves them alive.
  if (loaded != nullptr) trust.certs = X509_STORE_get1_all_certs(loaded);
  X509_STORE_free(loaded);
  return trust;
}

void AddSystemTrust(X509_STORE* store, const SystemTrust& trust) {
  for (int i = 0; trust.certs != nullptr && i < sk_X509_num(trust.certs); ++i) {
    X509_STORE_add_cert(store, sk_X509_value(trust.certs, i));
  }
  if (!trust.folder.empty()) X509_STORE_load_path(store, trust.folder.c_str());
}

}  // namespace kits::curl
