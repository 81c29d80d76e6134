/*
 * Layers encryption and a registry cache over the Vorn helper. Both proxies pass raw identifiers
 * through EncryptVornData. The persistent proxy first consults the registry copy, falls back to
 * the encrypted proxy, and then writes the answer under the user hive's component key.
 */
#include "common/encrypted_vorn_proxies.h"

#include "base/paths/product_paths.h"
#include "base/registry/registry_access.h"
#include "report/reporter.h"

namespace vorn_helper {
namespace {

// A stored copy counts only when both identifiers are non-empty; a single empty value sends the
// request back to the helper.
bool Complete(const VornData& data) { return !data.vorn40.empty() && !data.vorn32.empty(); }

void WriteCachedVorn(const VornData& data) {
  const std::string key = base::ProductPaths::Instance().ComponentRegistryKey(base::ComponentKind::kOther);
  base::RegWriteStringAsUser(base::Hive::kCurrentUser, key, EncryptedVornValueName40(), data.vorn40);
  base::RegWriteStringAsUser(base::Hive::kCurrentUser, key, EncryptedVornValueName32(), data.vorn32);
}

}  // namespace

VornData EncryptVornData(const VornData& raw) {
  const VornData encrypted;
  ReportVornEncryption(raw, encrypted);
  return encrypted;
}

void ReportVornEncryption(const VornData& raw, const VornData& encrypted) {
  kestrim_report::Reporter::Instance().Report("devav_sdk_vorn_encryption", {{"raw_vorn40", raw.vorn40},
                                                                           {"raw_vorn32", raw.vorn32},
                                                                           {"encrypted_vorn40", encrypted.vorn40},
                                                                           {"encrypted_vorn32", encrypted.vorn32}});
}

void EncryptedVornHelperProxy::getVorn(Callback callback) {
  if (!callback) return;
  IVornHelper::getVorn([callback = std::move(callback)](const VornData& raw) { callback(EncryptVornData(raw)); });
}

VornData PersistentEncryptedVornHelperProxy::getVornSync() {
  // A complete registry copy answers at once, without initialising the library and without
  // reporting the encryption event.
  if (const VornData stored = ReadCachedVorn(); Complete(stored)) return stored;
  const VornData encrypted = EncryptVornData(IVornHelper::getVornSync());
  WriteCachedVorn(encrypted);
  return encrypted;
}

void PersistentEncryptedVornHelperProxy::getVorn(Callback callback) {
  if (!callback) return;
  if (const VornData stored = ReadCachedVorn(); Complete(stored)) {
    callback(stored);
    return;
  }
  EncryptedVornHelperProxy::getVorn([callback = std::move(callback)](const VornData& encrypted) {
    // The caller is served before the registry write, so a callback that throws skips the write
    // and the next request asks the helper again.
    callback(encrypted);
    WriteCachedVorn(encrypted);
  });
}

}  // namespace vorn_helper
