// The device-id library "dovix.dll" (sysinfo/device_id/device_id_abi.h): loaded once from a
// folder, initialised once per loader with an app key and parameters, and asked for its
// 70-byte identifier record until it once delivers one.
//
// The library is a shared object beside the installer's executable. It is loaded only when it
// is a regular file owned by root (or, in a run that is not root's, by the executable's owner)
// and neither it nor its folder may be written by group or others; it is loaded through the
// descriptor that was checked and never unloaded. Root loads none beside an installer run in
// place from a folder of the person's: what lies there is the person's (a download among them).
//
// Two process-wide loaders exist: the Vorn loader (VornSdkLoader) and the Dovix loader
// (DovixSdkLoader, whose app key is always the analytics app key). Each keeps its own inited
// flag, app key and record; both share the one loaded library.
//
// LoadSdkLibrary and InitDeviceIdSdk answer with a `SdkStatus` (numbers 0 to 7, fixed).
//
// Any thread may call any operation. Loading and "a1" run under the init mutex, "b" under the
// record mutex; the two are never held together.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/thread/mutex.h"
#include "sysinfo/device_id/device_id_abi.h"

// The library's record, copied out under the loader's lock.
struct DeviceIdRecord {
  unsigned char bytes[DOVIX_RECORD_SIZE] = {};

  // Each field as a C string up to its first NUL; a field without a NUL reads as empty.
  std::string FirstId() const;
  std::string SecondId() const;
  bool Empty() const { return bytes[0] == 0; }
};
static_assert(sizeof(DeviceIdRecord) == DOVIX_RECORD_SIZE);

// The text of a fixed-size field up to its first NUL; empty when the field holds no NUL.
std::string RecordField(const unsigned char* field, std::size_t size);

// What LoadSdkLibrary and InitDeviceIdSdk report. The numbers are fixed: they may be logged or
// reported, and every caller treats anything but kOk as a failure.
enum class SdkStatus : int {
  kOk = 0,                  // loaded (and initialised), or already so
  kNoExecutablePath = 1,    // the executable's path could not be read
  kNoExecutableFolder = 2,  // the executable's path holds no folder
  kLibraryMissing = 3,      // "dovix.dll" is not in the folder
  kLoadFailed = 4,          // the library could not be loaded (or was refused)
  kNoInitExport = 5,        // the library has no "a1"
  kInitFailed = 6,          // "a1" returned non-zero
  kNoFolder = 7,            // no folder was given (null)
};

class SdkDllLoader {
 public:
  static constexpr const char* kLibraryName = "dovix.dll";

  // A non-empty `fixed_app_key` replaces whatever app key callers pass (the Dovix loader).
  explicit SdkDllLoader(std::string fixed_app_key = {});
  SdkDllLoader(const SdkDllLoader&) = delete;
  SdkDllLoader& operator=(const SdkDllLoader&) = delete;

  // Loads "dovix.dll" from `directory` (at most 1023 bytes are taken; null gives kNoFolder).
  // "" is the executable's folder, looked into through the descriptor held since start-up
  // (base/system/module.h); an executable that has been removed has none (kNoExecutableFolder).
  // A library refused there stays refused for the loader's life, and the folder is not looked
  // at again (a missing one is looked for again).
  SdkStatus LoadSdkLibrary(const char* directory);

  // Loads and calls "a1" unless this loader is already initialised (then kOk at once, whatever
  // the arguments). An empty map sends "" as the parameters, not "{}".
  SdkStatus InitDeviceIdSdk(const char* app_key, std::map<std::string, std::string> params, std::uint8_t flag,
                      const char* directory);

  // A copy of the record; asks "b" first while this loader is initialised and its record is
  // still empty.
  DeviceIdRecord GetDeviceIdRecord();

  // Calls "c" with the stored app key; false when not initialised or the library has no "c".
  bool RequestRecordAsync(dovix_record_callback callback);

  bool inited() const { return inited_.load(std::memory_order_acquire); }
  // The app key that "a1" accepted; empty until then.
  std::string app_key() const;

  // JSON text of a flat string map: keys in byte order, written as stored; values escaped.
  static std::string ParamsToJson(const std::map<std::string, std::string>& params);
  // The escaped form of one value (see the loader's tests for the table).
  static std::string EscapeJsonString(std::string_view value);

 private:
  void* Symbol(const char* name) const;
  void LogRefusalOnce(const std::string& text);

  std::atomic<bool> inited_{false};
  std::mutex init_mutex_;
  platform::Mutex record_mutex_;
  std::atomic<void*> module_{nullptr};
  DeviceIdRecord record_ GUARDED_BY(record_mutex_);
  std::string app_key_;    // written once under init_mutex_ before inited_, constant afterwards
  const std::string fixed_app_key_;
  std::atomic<bool> refusal_logged_{false};
  std::atomic<bool> held_folder_refused_{false};
};

// The process-wide loaders (created before main, never destroyed).
SdkDllLoader& VornSdkLoader();
SdkDllLoader& DovixSdkLoader();
