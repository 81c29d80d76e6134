/*
 * Keeps one process-wide HelperState for library initialisation, a one-time record copy, an answer
 * cache and a queue of pending callbacks. getVorn queues its callback and either drains the queue
 * at once from a known record or asks the library to call OnVornReady later. getVornSync reads the
 * record copy, then the cache, and otherwise starts getVorn with SaveVornCache so that a later
 * call finds the answer.
 */
#include "common/vorn_helper.h"

#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "base/log/logger.h"
#include "sysinfo/device_id/sdk_dll_loader.h"
#include "sysinfo/machine_id.h"

namespace vorn_helper {
namespace {

// Never destroyed: the library may answer on its own thread at any time, even during exit.
struct HelperState {
  std::mutex init_mutex;
  bool initialised = false;
  std::mutex sync_mutex;
  std::mutex copy_mutex;
  DeviceIdRecord copy;
  bool copied = false;
  std::mutex cache_mutex;
  VornData cache;
  std::mutex waiting_mutex;
  std::deque<IVornHelper::Callback> waiting;
  // One server of the waiting list at a time, so callbacks run in the order of the calls even
  // when two answers arrive together; recursive because a callback may ask again on its thread.
  std::recursive_mutex serving_mutex;
  std::mutex channel_mutex;
  std::shared_ptr<sdk_channel::VornChannelInterface> test_channel;
};

HelperState& State() {
  // Allocated on first use and never deleted, so no destructor runs at exit; the function-local
  // static makes that first creation thread-safe.
  static HelperState* const state = new HelperState();
  return *state;
}
[[maybe_unused]] HelperState& kStateMade = State();

VornData FromRecord(const DeviceIdRecord& record) { return {record.FirstId(), record.SecondId()}; }

std::string ChannelAppKey() {
  std::shared_ptr<sdk_channel::VornChannelInterface> channel;
  {
    std::lock_guard lock(State().channel_mutex);
    channel = State().test_channel;
  }
  // A test channel, when set, overrides the process channel; the pointer is copied under the lock
  // so that getChannelInfo runs without it.
  return (channel ? channel : GetVornChannel())->getChannelInfo().app_key;
}

// A callback that throws must not unwind into the library's thread.
void RunCallback(const IVornHelper::Callback& callback, const VornData& data) {
  try {
    callback(data);
  } catch (const std::exception& e) {
    base::WriteLogLine("vorn callback failed: {}", e.what());
  } catch (...) {
    base::WriteLogLine("vorn callback failed");
  }
}

bool NoneWaiting() {
  std::lock_guard lock(State().waiting_mutex);
  return State().waiting.empty();
}

}  // namespace

bool init() {
  HelperState& s = State();
  std::lock_guard lock(s.init_mutex);
  const std::string app_key = ChannelAppKey();
  if (app_key.empty()) {
    base::WriteLogLine("{} vorn SDK init failed with empty appkey", "vorn_helper::init");
    return false;
  }
  // The key is checked before the initialised flag, so an empty key makes init fail even after an
  // earlier success.
  if (s.initialised) return true;
  base::WriteLogLine("{} vorn SDK init with appkey:\"{}\"", "vorn_helper::init", app_key);
  InitDeviceIdOnce();
  SdkDllLoader& loader = VornSdkLoader();
  const std::string folder = DeviceIdLibraryFolder();
  SdkStatus status = loader.InitDeviceIdSdk(app_key.c_str(), {{"GUID", DeviceIdText()}}, 1, folder.c_str());
  // When the call with the GUID parameter and the library folder fails, a second attempt passes no
  // parameters and an empty folder. The flag stores only the final status, so a later call retries
  // both.
  if (status != SdkStatus::kOk) status = loader.InitDeviceIdSdk(app_key.c_str(), {}, 0, "");
  s.initialised = status == SdkStatus::kOk;
  return s.initialised;
}

void IVornHelper::getVorn(Callback callback) {
  if (!callback) return;
  if (!init()) {
    std::thread([&callback] { RunCallback(callback, VornData{}); }).join();
    return;
  }
  {
    std::lock_guard lock(State().waiting_mutex);
    // The callback is queued before the record is read, so OnVornReady below drains it together
    // with any callbacks already waiting.
    State().waiting.push_back(callback);
  }
  const DeviceIdRecord record = VornSdkLoader().GetDeviceIdRecord();
  if (!record.Empty()) {
    OnVornReady(record.bytes);
    return;
  }
  // Without "c" the callback waits for a later answer.
  VornSdkLoader().RequestRecordAsync(&OnVornReady);
}

bool IVornHelper::GetVornCache(VornData& out) {
  std::lock_guard lock(State().cache_mutex);
  if (State().cache.vorn40.empty() || State().cache.vorn32.empty()) return false;
  out = State().cache;
  return true;
}

VornData IVornHelper::getVornSync() {
  HelperState& s = State();
  {
    std::lock_guard sync(s.sync_mutex);
    bool copied;
    {
      std::lock_guard lock(s.copy_mutex);
      copied = s.copied;
    }
    // After a successful init the record is copied only once per process; later calls reuse that
    // copy even when it held no identifiers, and fall through to the cache.
    if (!copied) {
      if (!init()) return {};
      const DeviceIdRecord record = VornSdkLoader().GetDeviceIdRecord();
      std::lock_guard lock(s.copy_mutex);
      s.copy = record;
      s.copied = true;
    }
    VornData from_record;
    {
      std::lock_guard lock(s.copy_mutex);
      from_record = FromRecord(s.copy);
    }
    if (!from_record.vorn40.empty() && !from_record.vorn32.empty()) return from_record;
    VornData cached;
    if (GetVornCache(cached)) return cached;
    // While callbacks are waiting, another request is not started and the caller gets empty
    // identifiers.
    if (!NoneWaiting()) return {};
  }
  // Outside the sync lock: the request may run waiting callbacks on this thread.
  IVornHelper().getVorn(SaveVornCache);
  return {};
}

void SaveVornCache(const VornData& data) {
  std::lock_guard lock(State().cache_mutex);
  State().cache = data;
}

void OnVornReady(const unsigned char* record) {
  DeviceIdRecord copy;
  // A null record leaves the copy default-made; otherwise exactly sizeof copy.bytes bytes are read
  // from record.
  if (record != nullptr) std::memcpy(copy.bytes, record, sizeof copy.bytes);
  const VornData data = FromRecord(copy);
  HelperState& s = State();
  // Each callback is taken under waiting_mutex but runs without it. A callback that calls getVorn
  // queues a new entry, and this same loop serves that entry with the same data before returning.
  std::lock_guard serving(s.serving_mutex);
  for (;;) {
    IVornHelper::Callback callback;
    {
      std::lock_guard lock(s.waiting_mutex);
      if (s.waiting.empty()) return;
      callback = std::move(s.waiting.front());
      s.waiting.pop_front();
    }
    RunCallback(callback, data);
  }
}

void SetVornChannelForTesting(std::shared_ptr<sdk_channel::VornChannelInterface> channel) {
  std::lock_guard lock(State().channel_mutex);
  State().test_channel = std::move(channel);
}

}  // namespace vorn_helper
