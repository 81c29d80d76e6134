/*
 * Reads and writes the product's registry values through the as-user helpers, picking the machine
 * or user hive per value and falling back to a default when a value is missing or mistyped. Most
 * functions take the product key from the ProductPaths singleton; the version write takes the
 * paths and a sleeper from its caller, so tests can skip the pause. The virtual-disk type is kept
 * in a process-wide atomic once a read finds it.
 */
#include "base/registry/product_values.h"

#include <atomic>
#include <thread>

namespace base {

namespace {

// Passed as the default so a missing value can be recognised; a stored text equal to it is treated
// as missing as well.
constexpr const char* kMissingMarker = "DEFAULT_VALUE";

const ProductPaths& Paths() { return ProductPaths::Instance(); }

// Keeps the low 32 bits as signed: the default ~0ULL gives -1, and 0x100000005 gives 5.
int32_t Low32(uint64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

std::atomic<int32_t> g_vdi_disc_type{-1};

}  // namespace

void SteadySleep(std::chrono::milliseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
}

bool WriteAndVerifyMainVersion(const ProductPaths& paths, std::string_view version, const Sleeper& sleep) {
  const bool machine = RegWriteStringAsUser(Hive::kLocalMachine, paths.product_key, "Version", version);
  if (!machine) LogRegWriteFail(Hive::kLocalMachine, paths.product_key, "Version");
  sleep(std::chrono::milliseconds(500));
  const bool user = RegWriteStringAsUser(Hive::kCurrentUser, paths.product_key, "Version", version);
  if (!user) LogRegWriteFail(Hive::kCurrentUser, paths.product_key, "Version");
  // A failed machine write does not stop the user write; the result needs both writes and the
  // read-back.
  return machine && user && paths.ProductVersion() == version;
}

int32_t ProductPaths::ChannelId() const {
  return Low32(RegReadQwordAsUser(Hive::kLocalMachine, product_key, "ChannelId", kDefaultChannelId));
}

bool ProductPaths::IsApiDebugMode() const {
  return RegReadQwordAsUser(Hive::kLocalMachine, product_key, "api_debug_mode", 0) == 1;
}

bool ProductPaths::SetExperimentId(std::string_view experiment_id) const {
  return RegWriteStringAsUser(Hive::kLocalMachine, product_key, "ExperimentId", experiment_id);
}

int32_t GetClientType() {
  // A missing user value reads as -1 through the ~0ULL default, which sends the read to the
  // machine hive; a stored value whose low bits are -1 does the same.
  const int32_t user = Low32(RegReadQwordAsUser(Hive::kCurrentUser, Paths().product_key, "ClientType", ~0ULL));
  if (user != -1) return user;
  return Low32(RegReadQwordAsUser(Hive::kLocalMachine, Paths().product_key, "ClientType", ~0ULL));
}

bool SetClientType(int32_t client_type) {
  // Sign-extends: -1 is stored as 0xFFFFFFFFFFFFFFFF, which Low32 turns back into -1 on reading.
  const auto value = static_cast<uint64_t>(static_cast<int64_t>(client_type));
  for (const Hive hive : {Hive::kLocalMachine, Hive::kCurrentUser}) {
    // Machine hive first; a failure there returns before the user hive is written.
    if (!RegWriteQwordAsUser(hive, Paths().product_key, "ClientType", value)) {
      LogRegWriteFail(hive, Paths().product_key, "ClientType");
      return false;
    }
  }
  return true;
}

bool IsRegistrationPending() {
  return RegReadQwordAsUser(Hive::kLocalMachine, Paths().product_key, kRegistrationPendingValue, 0) != 0;
}

bool ClearRegistrationPending() {
  namespace reg = platform::registry;
  reg::Key key;
  const long open = reg::Key::Open(Hive::kLocalMachine, Paths().product_key, reg::Access::kWrite, &key);
  // No product key means no mark, which counts as cleared.
  if (open == reg::kFileNotFound) return true;
  if (open != reg::kSuccess) return false;
  const long removed = key.DeleteValue(kRegistrationPendingValue);
  return removed == reg::kSuccess || removed == reg::kFileNotFound;
}

bool HasMachineRegistration() {
  const std::string& key = Paths().product_key;
  return !RegReadStringAsUser(Hive::kLocalMachine, key, "InstallPath", "").empty() &&
         !RegReadStringAsUser(Hive::kLocalMachine, key, "Version", "").empty();
}

uint64_t GetAppStoreLaunchTime() {
  return RegReadQwordAsUser(Hive::kCurrentUser, Paths().ComponentRegistryKey(ComponentKind::kKestrim),
                            "AppStoreLaunchTime", 0);
}

std::string GetMsSdkDownRet() {
  return RegReadStringAsUser(Hive::kLocalMachine, Paths().EnvRegistryKey(), "MsSdkDownRet", "");
}

std::string ReadEnvIdValue(int type) {
  switch (type) {
    case 1: return ReadEnvValue("VWiDioa");
    case 2: return ReadEnvValue("VPoDioa");
    case 3: return ReadEnvValue("VMoDioa");
    case 4: return ReadEnvValue("VOPoDioa");
    default: return {};
  }
}

std::string ReadEnvValue(std::string_view name) {
  const std::string key = Paths().EnvRegistryKey();
  // A missing value and an empty stored text both move on to the user hive.
  std::string text = RegReadStringAsUser(Hive::kLocalMachine, key, name, kMissingMarker);
  if (!text.empty() && text != kMissingMarker) return text;
  text = RegReadStringAsUser(Hive::kCurrentUser, key, name, kMissingMarker);
  if (text.empty() || text == kMissingMarker) return {};
  return text;
}

int32_t GetVdiImageDiscType() {
  const int32_t cached = g_vdi_disc_type.load();
  if (cached != -1) return cached;
  // While the value is missing, 0 is returned without being cached, so a value written later is
  // still found.
  if (!RegTryReadQwordHklm(Paths().product_key, "VDIImageDiscType")) return 0;
  const int32_t value = Low32(RegReadQwordAsUser(Hive::kLocalMachine, Paths().product_key, "VDIImageDiscType", 0));
  g_vdi_disc_type.store(value);
  return value;
}

DurationRecord::DurationRecord(std::string_view record_name) : name(record_name) {
  // An empty name leaves key empty, which StartTime takes as the sign to return start_time without
  // reading.
  if (!name.empty()) key = ProductPaths::Instance().product_key + "\\Duration";
}

uint64_t DurationRecord::StartTime() const {
  if (key.empty()) return start_time;
  return RegReadQwordAsUser(hive, key, name, 0);
}

}  // namespace base
