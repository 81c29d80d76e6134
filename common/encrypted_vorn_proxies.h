// Two steps in front of the Vorn helper (common/vorn_helper.h).
//
// EncryptedVornHelperProxy hands its callers the encrypted identifiers instead of the raw ones
// (the encrypted form is the empty string) and reports raw and encrypted form in the event
// "devav_sdk_vorn_encryption". PersistentEncryptedVornHelperProxy answers from the registry copy
// ("encrypted_vorn40_<n>", "encrypted_vorn32_<n>" under the product key in the user hive) when
// both values are stored, and otherwise asks the helper and stores the answer.
//
// The proxies hold no state and take no lock; concurrent requests may all reach the helper and
// all write the copy (the last write wins). Callbacks run where the helper runs them.
#pragma once

#include "common/vorn_helper.h"

namespace vorn_helper {

// The encrypted form of the identifiers (two empty strings); reports the event on every call.
VornData EncryptVornData(const VornData& raw);
void ReportVornEncryption(const VornData& raw, const VornData& encrypted);

class EncryptedVornHelperProxy : public IVornHelper {
 public:
  void getVorn(Callback callback) override;
};

class PersistentEncryptedVornHelperProxy : public EncryptedVornHelperProxy {
 public:
  void getVorn(Callback callback) override;
  VornData getVornSync() override;

  // The registry copy as it stands; a value that cannot be an identifier reads as absent.
  VornData ReadCachedVorn() const { return ReadStoredVorn(); }
};

}  // namespace vorn_helper
