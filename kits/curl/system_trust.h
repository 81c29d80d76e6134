// The system's CA trust as libcurl would load it by itself (its built-in bundle file and CA
// folder), settled once per process and added to each connection's certificate store.
//
// A CA folder of hashed names (what update-ca-certificates keeps beside the bundle) is looked up
// per issuer, only when a chain needs one: parsing the whole bundle costs more than a small
// transfer on loopback. Only without such a folder is the bundle parsed, once.
//
// LoadSystemTrust may run on any thread; its result is immutable and may be shared.
// AddSystemTrust runs on the thread that owns the store.
#pragma once

#include <openssl/x509.h>

#include <string>

namespace kits::curl {

struct SystemTrust {
  STACK_OF(X509)* certs = nullptr;  // parsed from the bundle; null when the folder serves
  std::string folder;               // looked up per issuer; empty when none
};

// From the paths libcurl reports; either may be null. The certificates are never freed: every
// connection's store takes references to them for the life of the process.
SystemTrust LoadSystemTrust(const char* bundle, const char* folder);

void AddSystemTrust(X509_STORE* store, const SystemTrust& trust);

}  // namespace kits::curl
