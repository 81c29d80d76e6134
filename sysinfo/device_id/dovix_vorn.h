// Which device-fingerprint channel the process belongs to, and the device identifiers that
// follow from it (declared in sysinfo/env/device_ids.h).
//
// The process always takes the maker's own channel "Quorvix" (kind 1), so isVorn is false: the
// Dovix id comes from the device-id library through the Dovix loader and the device guid is the
// device-id text. A Vorn channel (any other kind) would read both from the registry copy of the
// Vorn identifiers instead ("encrypted_vorn40_<n>", "encrypted_vorn32_<n>" under the product key
// in the user hive), which only the persistent Vorn proxy writes.
//
// Every operation may be called from any thread; one-time steps are thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "sysinfo/env/device_ids.h"

// The Vorn SDK's application settings: number 0 (suffix of the registry value names) and an
// empty app key, so the Vorn SDK never initialises in this installer.
struct VornAppInfo {
  std::uint64_t number = 0;
  std::optional<std::string> app_key = std::string();
};
const VornAppInfo& GetVornAppInfo();

struct VornChannelInfo {
  std::int32_t kind = 0;  // 1 the maker's own channel, 0 the "360" channel
  std::string app_key;
};

namespace sdk_channel {

class VornChannelInterface {
 public:
  virtual VornChannelInfo getChannelInfo() const = 0;
  virtual std::string getChannelId() const = 0;

  // A new channel for "Quorvix" or "360" (exact bytes); empty for any other id.
  static std::shared_ptr<VornChannelInterface> createInterfaceFromId(const std::string& id);

 protected:
  // Channels are owned by shared pointers made for their concrete type.
  ~VornChannelInterface() = default;
};

struct QuorvixVornChannel {
  static constexpr const char* kId = "Quorvix";
  static constexpr std::int32_t kKind = 1;
};
struct Three60VornChannel {
  static constexpr const char* kId = "360";
  static constexpr std::int32_t kKind = 0;
};

template <typename Tag>
class VornChannelInterfaceImpl final : public VornChannelInterface {
 public:
  VornChannelInfo getChannelInfo() const override {
    return {Tag::kKind, GetVornAppInfo().app_key.value_or(std::string())};
  }
  std::string getChannelId() const override { return Tag::kId; }
};

}  // namespace sdk_channel

// The process's channel, chosen once ("Quorvix"); never null.
std::shared_ptr<sdk_channel::VornChannelInterface> GetVornChannel();

namespace dovix_vorn {
class DovixVorn {
 public:
  // True when the process's channel is not the maker's own; logged once per process.
  static bool isVorn();
};
}  // namespace dovix_vorn

// "encrypted_vorn40_<n>" and "encrypted_vorn32_<n>" with the VornAppInfo number.
std::string EncryptedVornValueName40();
std::string EncryptedVornValueName32();

namespace vorn_helper {

// The pair of Vorn identifiers: vorn40 from the record's first field, vorn32 from its second.
struct VornData {
  std::string vorn40;
  std::string vorn32;
};

// The registry copy of the Vorn identifiers. A stored value that cannot be an identifier
// (longer than its record field holds, or with bytes other than printable ASCII) reads as
// absent; missing values give empty fields.
VornData ReadStoredVorn();

}  // namespace vorn_helper

// Initialises the Dovix loader once: with {"GUID": device-id text}, flag 1 and the library
// folder, then once more with no parameters, flag 0 and the executable's folder. A failure is
// not remembered; the next call tries again.
bool InitDovixSdk();

// Where the device-id library is looked for first: "" (the executable's folder, through the
// descriptor held since start-up) unless a test set another one.
std::string DeviceIdLibraryFolder();
void SetDeviceIdLibraryFolder(std::string folder);
