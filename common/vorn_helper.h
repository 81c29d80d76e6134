// The Vorn device-fingerprint identifiers from the device-id library, through the Vorn loader
// (sysinfo/device_id/sdk_dll_loader.h): synchronously (getVornSync) or with a callback
// (getVorn). The library is initialised once with the app key of the process's channel; in this
// installer that key is empty, so every request answers two empty identifiers.
//
// Callbacks waiting for the library's answer are kept in one process-wide first-in first-out
// list; the first answer (OnVornReady, possibly on a thread of the library, late or more than
// once) serves every callback waiting then, oldest first; a later answer finds the list empty.
// The process-wide state is never destroyed, so an answer that arrives while the process shuts
// down finds it intact. No lock of this unit is held while a callback runs, so callbacks may
// call back into the helper; they must be thread-safe and must not wait for the thread that
// called getVorn.
#pragma once

#include <functional>
#include <memory>

#include "sysinfo/device_id/dovix_vorn.h"

namespace vorn_helper {

// Initialises the library with the channel's app key (once it succeeded, at once true). An
// empty app key logs "vorn_helper::init vorn SDK init failed with empty appkey" and fails.
bool init();

class IVornHelper {
 public:
  using VornData = vorn_helper::VornData;
  using Callback = std::function<void(const VornData&)>;

  virtual ~IVornHelper() = default;

  // Hands the callback on: it runs on this thread when the record is already known, on a
  // short-lived thread (joined before returning) when the library cannot be initialised, and
  // otherwise on the thread on which the library answers. An empty callback does nothing.
  virtual void getVorn(Callback callback);

  // The identifiers when both are known from the library's record or from an earlier
  // asynchronous answer; otherwise two empty strings, and a background request fills the
  // in-memory copy for a later call.
  virtual VornData getVornSync();

 private:
  static bool GetVornCache(VornData& out);
};

// Stores an answer in the in-memory copy (empty strings too).
void SaveVornCache(const VornData& data);

// The library's answer to "c" (a 70-byte record; null reads as empty).
void OnVornReady(const unsigned char* record);

// Tests: the channel whose app key init uses; null restores the process's channel.
void SetVornChannelForTesting(std::shared_ptr<sdk_channel::VornChannelInterface> channel);

}  // namespace vorn_helper
