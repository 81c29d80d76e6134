/*
 * Chooses the device identifiers of the environment record. A fixed table turns a channel id into
 * a channel object, and GetVornChannel always ends up with the "Quorvix" channel (kind 1), so
 * isVorn answers false; the answer is computed and logged once. In Vorn mode both identifiers
 * would come from the user-hive registry copy, length- and ASCII-checked. Otherwise the Dovix id
 * comes from the Dovix loader after InitDovixSdk and is cached once non-empty, and the guid is the
 * device-id text. The library folder override is shared state under its own mutex.
 */
#include "sysinfo/device_id/dovix_vorn.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>

#include "base/log/logger.h"
#include "base/paths/product_paths.h"
#include "base/process/process_lookup.h"
#include "base/registry/registry_access.h"
#include "base/system/module.h"
#include "platform/thread/mutex.h"
#include "sysinfo/device_id/sdk_dll_loader.h"
#include "sysinfo/machine_id.h"

namespace {

using ChannelFactory = std::function<std::shared_ptr<sdk_channel::VornChannelInterface>()>;

template <typename Tag>
std::shared_ptr<sdk_channel::VornChannelInterface> MakeChannel() {
  return std::make_shared<sdk_channel::VornChannelInterfaceImpl<Tag>>();
}

const std::string& DeviceIdTextOnce() {
  InitDeviceIdOnce();
  return DeviceIdText();
}

std::string ProductKey() { return base::ProductPaths::Instance().ComponentRegistryKey(base::ComponentKind::kOther); }

// An identifier is at most as long as its record field holds and printable ASCII: it goes into
// every request's JSON, where a byte that is not UTF-8 would stop the request.
bool IsPlainIdentifier(std::string_view value, std::size_t max_length) {
  // `max_length` is the field size minus its NUL: the first field's 37 bytes allow 36 characters.
  // An empty value passes and simply reads as absent.
  if (value.size() > max_length) return false;
  return std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

std::string StoredIdentifier(const std::string& name, std::size_t max_length) {
  // A missing value yields the default "", which passes the check and gives an empty field.
  std::string value = base::RegReadStringAsUser(base::Hive::kCurrentUser, ProductKey(), name, "");
  return IsPlainIdentifier(value, max_length) ? value : std::string();
}

platform::Mutex g_folder_mutex;
std::string g_folder_override GUARDED_BY(g_folder_mutex);

}  // namespace

const VornAppInfo& GetVornAppInfo() {
  static const VornAppInfo info;
  return info;
}

namespace {
// Touches GetVornAppInfo during static initialisation so its local static already exists before
// main.
[[maybe_unused]] const VornAppInfo* const kVornAppInfo = &GetVornAppInfo();
}  // namespace

std::shared_ptr<sdk_channel::VornChannelInterface> sdk_channel::VornChannelInterface::createInterfaceFromId(
    const std::string& id) {
  // Built once on first call. An unknown id, compared byte for byte, finds nothing and yields
  // null.
  static const std::map<std::string, ChannelFactory> factories = {
      {Three60VornChannel::kId, MakeChannel<Three60VornChannel>},
      {QuorvixVornChannel::kId, MakeChannel<QuorvixVornChannel>},
  };
  const auto it = factories.find(id);
  return it == factories.end() ? nullptr : it->second();
}

std::shared_ptr<sdk_channel::VornChannelInterface> GetVornChannel() {
  static const std::shared_ptr<sdk_channel::VornChannelInterface> channel = [] {
    auto made = sdk_channel::VornChannelInterface::createInterfaceFromId(sdk_channel::QuorvixVornChannel::kId);
    // The fallback keeps the channel non-null even if the table lookup fails.
    return made ? made : MakeChannel<sdk_channel::QuorvixVornChannel>();
  }();
  return channel;
}

bool dovix_vorn::DovixVorn::isVorn() {
  static const bool answer = [] {
    const std::int32_t kind = GetVornChannel()->getChannelInfo().kind;
    // Only kind 1 is the maker's own channel; every other kind, the "360" channel's 0 included,
    // counts as Vorn.
    const bool vorn = kind != 1;
    base::WriteLogLine("[{}]process \"{}\" isVorn: {}, sdk_channel: {}", "dovix_vorn::DovixVorn::isVorn",
                       base::GetModuleFilePath().string(), vorn ? "true" : "false", kind);
    return vorn;
  }();
  return answer;
}

std::string EncryptedVornValueName40() { return "encrypted_vorn40_" + std::to_string(GetVornAppInfo().number); }
std::string EncryptedVornValueName32() { return "encrypted_vorn32_" + std::to_string(GetVornAppInfo().number); }

vorn_helper::VornData vorn_helper::ReadStoredVorn() {
  return {StoredIdentifier(EncryptedVornValueName40(), DOVIX_FIRST_ID_SIZE - 1),
          StoredIdentifier(EncryptedVornValueName32(), DOVIX_SECOND_ID_SIZE - 1)};
}

std::string DeviceIdLibraryFolder() {
  platform::MutexLock lock(g_folder_mutex);
  return g_folder_override;
}

void SetDeviceIdLibraryFolder(std::string folder) {
  platform::MutexLock lock(g_folder_mutex);
  g_folder_override = std::move(folder);
}

bool InitDovixSdk() {
  static std::mutex mutex;
  static bool inited = false;
  std::lock_guard lock(mutex);
  if (inited) return true;
  SdkDllLoader& loader = DovixSdkLoader();
  const std::string folder = DeviceIdLibraryFolder();
  // The loader answers kOk at once if already initialised. A failed second try leaves `inited`
  // false, so the next call tries both again.
  SdkStatus status = loader.InitDeviceIdSdk(nullptr, {{"GUID", DeviceIdTextOnce()}}, 1, folder.c_str());
  if (status != SdkStatus::kOk) status = loader.InitDeviceIdSdk(nullptr, {}, 0, "");
  inited = status == SdkStatus::kOk;
  return inited;
}

namespace {
platform::Mutex g_dovix_id_mutex;
std::string g_dovix_id GUARDED_BY(g_dovix_id_mutex);
std::atomic<bool> g_refused_id_logged{false};

// The library's first field, or nothing when it cannot be an identifier (logged once).
std::string ReadDovixId() {
  std::string id = DovixSdkLoader().GetDeviceIdRecord().FirstId();
  if (IsPlainIdentifier(id, DOVIX_FIRST_ID_SIZE - 1)) return id;
  // exchange lets exactly one thread log the refusal, however many threads read a bad id.
  if (!g_refused_id_logged.exchange(true)) {
    base::WriteLogLine("dovix id refused: {} bytes, not printable ASCII", id.size());
  }
  return {};
}
}  // namespace

std::string GetDovixId() {
  {
    platform::MutexLock lock(g_dovix_id_mutex);
    // The lock is dropped before InitDovixSdk, which takes the loader's own locks and may load the
    // library.
    if (!g_dovix_id.empty()) return g_dovix_id;
  }
  if (!InitDovixSdk()) return {};
  platform::MutexLock lock(g_dovix_id_mutex);
  // Re-checked because another thread may have filled the cache meanwhile. An empty result is not
  // cached, so a later call asks the library again.
  if (g_dovix_id.empty()) g_dovix_id = ReadDovixId();
  return g_dovix_id;
}

std::string GetDeviceDovixId() {
  return dovix_vorn::DovixVorn::isVorn() ? vorn_helper::ReadStoredVorn().vorn40 : GetDovixId();
}

std::string GetDeviceGuid() {
  return dovix_vorn::DovixVorn::isVorn() ? vorn_helper::ReadStoredVorn().vorn32 : DeviceIdTextOnce();
}
