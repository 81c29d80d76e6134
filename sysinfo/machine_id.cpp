#include "sysinfo/machine_id.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/log/logger.h"
#include "base/text/md5.h"
#include "platform/file/user_space.h"
#include "platform/folders.h"
#include "platform/identity.h"
#include "platform/text/hex.h"
#include "platform/text/lines.h"
#include "sysinfo/machine_id_shared.h"

namespace ZVMacID {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kProfileValueRoom = 32;
constexpr std::size_t kProfileMaxBytes = 64 * 1024;

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

std::map<std::string, std::string> ReadProfileSection(const fs::path& path) {
  // A profile that is no regular file of sane size reads as empty: the id is derived anew.
  return ProfileValues(platform::ReadSmallFile(path, kProfileMaxBytes).value_or(""));
}

std::string ProfileString(const std::map<std::string, std::string>& values, const char* key) {
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second.substr(0, kProfileValueRoom);
}

// Leading decimal number, 0 when there is none.
long ProfileInt(const std::map<std::string, std::string>& values, const char* key) {
  auto it = values.find(key);
  return it == values.end() ? 0 : std::strtol(it->second.c_str(), nullptr, 10);
}

}  // namespace

std::map<std::string, std::string> ProfileValues(std::string_view text) {
  std::map<std::string, std::string> values;
  bool in_section = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = platform::Trim(text.substr(start, end - start));
    start = end + 1;
    if (!line.empty() && line.front() == '[') {
      const std::size_t close = line.find(']');
      in_section =
          close != std::string_view::npos && EqualsIgnoringCase(platform::Trim(line.substr(1, close - 1)), "Profile");
      continue;
    }
    const std::size_t eq = line.find('=');
    if (!in_section || eq == std::string_view::npos) continue;
    values.emplace(Lower(platform::Trim(line.substr(0, eq))), std::string(platform::Trim(line.substr(eq + 1))));
  }
  return values;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::optional<MachineId> ParseIdHex(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  MachineId id{};
  for (std::size_t i = 0; i < id.size(); ++i) {
    const int hi = HexValue(text[2 * i]);
    const int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return id;
}

Md5Result Md5Digest(std::string_view text) {
  Md5Result result;
  result.hex = Lower(base::Md5Hex(text));
  if (auto digest = ParseIdHex(result.hex)) result.digest = *digest;
  return result;
}

std::string MachineIdHex(const MachineId& id) {
  return platform::BytesToHex(id, platform::HexCase::kLower);
}

fs::path DefaultProfilePath() {
  // A user without an application data folder keeps no profile.
  const fs::path app_data = platform::FolderPath(platform::Folder::kUserAppData);
  return app_data.empty() ? app_data : app_data / "Quorvix" / "vantor" / "GlobalMgr.db";
}

std::string ProfileText(const MachineId& id, std::string_view mac_hash, std::string_view disk_hash,
                        std::string_view cpu_hash) {
  std::string text = "[Profile]\r\n";
  text += "config1=" + MachineIdHex(id) + "\r\n";
  text += "config2=" + std::string(mac_hash) + "\r\n";
  text += "config3=" + std::string(disk_hash) + "\r\n";
  text += "config4=" + std::string(cpu_hash) + "\r\n";
  text += "config5=1\r\n";
  return text;
}

bool CSeqIDGenerator::Generate(MachineId& id) {
  return Generate(ProbeHardwareFacts(), DefaultProfilePath(), id);
}

bool CSeqIDGenerator::Generate(const HardwareFacts& facts, const fs::path& profile, MachineId& id) {
  const std::string mac_text = FormatMacHex(facts.mac);
  const std::string mac_hash = Md5Digest(mac_text).hex;
  std::string disk_text;
  if (facts.disk) disk_text = facts.disk->serial + facts.disk->model + facts.disk->revision;
  const std::string disk_hash = facts.disk ? Md5Digest(disk_text).hex : std::string();
  const std::string cpu_hash = facts.cpu_brand.empty() ? std::string() : Md5Digest(facts.cpu_brand).hex;

  const bool keep_profile =
      !profile.empty() &&
      platform::EnsureUserFolder(profile.parent_path());
  bool legacy = false;
  // The profile lies in the person's space: only the read looks (with the person's rights); a
  // missing one reads as empty, which ReadProfile never accepts.
  if (keep_profile) {
    if (ReadProfile(profile, mac_hash, disk_hash, cpu_hash, true, facts.disk.has_value(), !facts.cpu_brand.empty(),
                    legacy, id)) {
      return true;
    }
  }
  std::string input = mac_text + disk_text;
  if (legacy) input += facts.cpu_brand;
  id = Md5Digest(input).digest;
  if (keep_profile) WriteProfile(profile, mac_hash, disk_hash, cpu_hash, id);
  return true;
}

bool CSeqIDGenerator::ReadProfile(const fs::path& path, std::string_view mac_hash, std::string_view disk_hash,
                                  std::string_view cpu_hash, bool has_mac, bool has_disk, bool has_cpu,
                                  bool& legacy, MachineId& id) {
  legacy = false;
  const auto values = ReadProfileSection(path);
  const std::string config1 = ProfileString(values, "config1");
  const std::string config2 = ProfileString(values, "config2");
  const std::string config3 = ProfileString(values, "config3");
  const std::string config4 = ProfileString(values, "config4");
  const long config5 = ProfileInt(values, "config5");

  const bool match = EqualsIgnoringCase(config4, cpu_hash) &&
                     (EqualsIgnoringCase(config2, mac_hash) || EqualsIgnoringCase(config3, disk_hash));
  if (config1.size() != 32) return false;
  const int facts = int{has_mac} + int{has_disk} + int{has_cpu};
  const int stored = int{!config2.empty()} + int{!config3.empty()} + int{!config4.empty()};
  if (config5 == 0 && has_cpu && !(!config2.empty() && !config3.empty()) && facts != 3 && facts >= stored) {
    legacy = true;
    return false;
  }
  if (!match || facts > stored) return false;
  // An id that is not hexadecimal text is derived anew rather than read as garbage.
  const auto stored_id = ParseIdHex(config1);
  if (!stored_id) return false;
  id = *stored_id;
  return true;
}

bool CSeqIDGenerator::WriteProfile(const fs::path& path, std::string_view mac_hash, std::string_view disk_hash,
                                   std::string_view cpu_hash, const MachineId& id) {
  // A link, a FIFO or a file not the user's own under the profile's name is left alone.
  const int error = platform::ReplaceUsersFile(path, ProfileText(id, mac_hash, disk_hash, cpu_hash), 0600);
  if (error == ELOOP || error == EINVAL || error == EPERM) {
    base::WriteLogLine("machine-id profile left alone, not a file of the user's: {}", path.string());
  }
  return error == 0;
}

}  // namespace ZVMacID

namespace {
std::once_flag g_device_id_once;

// The process's hold on the shared state. Its name goes with the process however the process
// ends: a normal exit, or a quick exit that leaves a thread still using the id. Taking the hold
// and giving it up are ordered under one mutex, so a thread that asks for the id while another
// one ends the process either gives it up too or never takes it.
struct SharedIdHold {
  std::mutex mutex;
  bool ended = false;
  // Mapped until the process ends, as the section is mapped for the image's life.
  ZVMacID::SharedIdState* state = nullptr;
};

SharedIdHold& Hold() {
  static SharedIdHold* const hold = new SharedIdHold;
  return *hold;
}

void EndSharedIdHold() {
  SharedIdHold& hold = Hold();
  std::lock_guard lock(hold.mutex);
  if (hold.ended) return;
  hold.ended = true;
  if (hold.state != nullptr) hold.state->RemoveNameIfLastHolder();
}

// Nothing when the process is already ending: a name taken then would outlive it.
ZVMacID::SharedIdSection* TakeSharedIdHold() {
  SharedIdHold& hold = Hold();
  std::lock_guard lock(hold.mutex);
  if (hold.ended) return nullptr;
  if (std::atexit(EndSharedIdHold) != 0 || std::at_quick_exit(EndSharedIdHold) != 0) {
    hold.ended = true;
    return nullptr;
  }
  hold.state = ZVMacID::SharedIdState::Open(ZVMacID::SharedIdStateName()).release();
  return hold.state != nullptr ? hold.state->section() : nullptr;
}

// Never destroyed, as the shared state: a detached thread may still be asking for the id
// (waiting on another process, or computing it) while the process exits.
std::string& DeviceIdSlot() {
  static std::string* const text = new std::string;
  return *text;
}
}  // namespace

void InitDeviceIdOnce() {
  std::call_once(g_device_id_once, [] {
    if (!DeviceIdSlot().empty()) return;
    const ZVMacID::MachineId id = ZVMacID::ObtainSharedMachineId(TakeSharedIdHold(), [] {
      ZVMacID::MachineId computed{};
      ZVMacID::CSeqIDGenerator().Generate(computed);
      return computed;
    });
    DeviceIdSlot() = ZVMacID::MachineIdHex(id);
  });
}

const std::string& DeviceIdText() { return DeviceIdSlot(); }
