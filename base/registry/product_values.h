// The product's own registry values under "SOFTWARE\Quorvix\Kestrim": the version with its
// read-back, client type, the "Env" values, the virtual-disk type and the duration records.
// (The channel id, the service debug switch and the experiment id are members of
// ProductPaths.) Readers never fail: a missing or mistyped value gives the default.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/paths/product_paths.h"
#include "base/registry/registry_access.h"

namespace base {

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// Sleeps until the steady clock has advanced by the given time.
void SteadySleep(std::chrono::milliseconds duration);

// Writes "Version" in HKLM, waits 500 ms, writes it in HKCU, and returns whether both writes
// were made and the product version read back (the machine hive's, ProductVersion) equals it.
// A failed write is logged with its hive. The caller repeats it when false.
bool WriteAndVerifyMainVersion(const ProductPaths& paths, std::string_view version,
                               const Sleeper& sleep = SteadySleep);

// "ClientType": the user hive's, or the machine hive's when the user's low 32 bits are -1.
int32_t GetClientType();
// Writes HKLM and then, only when that worked, HKCU; true when both were written. A failed
// write is logged with its hive.
bool SetClientType(int32_t client_type);

// The machine-hive mark "RegistrationPending" of the product key: set (REG_QWORD 1) with the
// install folders before an install writes the product, removed after its last registration
// step and the desktop link made after it. While it stands, the product's files and version may be there without its
// registration, so the product does not count as installed.
inline constexpr char kRegistrationPendingValue[] = "RegistrationPending";
bool IsRegistrationPending();
// True when the mark is gone afterwards (a missing key or value counts as gone).
bool ClearRegistrationPending();

// The product's registration in the machine hive: "InstallPath" (stored before "Setup.exe") and
// "Version" (after it) of the product key, both set. Only root writes that hive; the user's may
// keep a version that a failed install could not take back, and the user may write it anyway.
bool HasMachineRegistration();

// "AppStoreLaunchTime" of the client key in the user hive, 0 when missing.
uint64_t GetAppStoreLaunchTime();
// "MsSdkDownRet" of the Env key in the machine hive.
std::string GetMsSdkDownRet();
// Type 1 "VWiDioa", 2 "VPoDioa", 3 "VMoDioa", 4 "VOPoDioa"; any other type gives "".
std::string ReadEnvIdValue(int type);
// An Env value: the machine hive's, else the user hive's; "" when neither holds a real text.
std::string ReadEnvValue(std::string_view name);
// "VDIImageDiscType" of the machine hive; 0 while missing. The first value found is kept for
// the rest of the process.
int32_t GetVdiImageDiscType();

// A stored start time (milliseconds since 1970, UTC) under the product key's "Duration" key.
class DurationRecord {
 public:
  explicit DurationRecord(std::string_view name);
  // The stored time, 0 when missing; start_time without touching the registry when the name
  // is empty.
  uint64_t StartTime() const;

  std::string name;
  std::string key;
  uint64_t start_time = 0;
  Hive hive = Hive::kCurrentUser;
};

}  // namespace base
