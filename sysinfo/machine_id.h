// The machine id: 16 bytes derived from the hardware facts (sysinfo/machine_id_facts.h), kept
// in the user's profile "Quorvix/vantor/GlobalMgr.db" below the roaming application data so
// that it survives the change of a single fact, and shared by the processes of one program
// (sysinfo/machine_id_shared.h) so that the hardware is probed once for all of them.
//
// Each process turns the id once into its device-id text, 32 lower-case hexadecimal
// characters (`DeviceIdText` after `InitDeviceIdOnce`).
//
// The profile is INI text, every line ended by CR LF:
//   [Profile] / config1=<id> / config2=<MAC hash> / config3=<disk hash> / config4=<CPU hash> /
//   config5=1
// A hash is the lower-case MD5 text of its fact, empty when the fact is absent. A profile
// without "config5" (or with 0) is a legacy one. The profile is rewritten whole through a
// temporary file and a rename, so a reader never sees half of it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "sysinfo/machine_id_facts.h"

namespace ZVMacID {

using MachineId = std::array<std::uint8_t, 16>;

struct Md5Result {
  MachineId digest{};
  std::string hex;  // 32 lower-case characters
};
Md5Result Md5Digest(std::string_view text);

// 32 lower-case hexadecimal characters, byte order kept.
std::string MachineIdHex(const MachineId& id);

// 32 hexadecimal characters of either case as the id; nothing for any other text.
std::optional<MachineId> ParseIdHex(std::string_view text);

// The keys (lower case) and values of the profile's "[Profile]" section (either case), both
// trimmed; lines end in LF or CR LF; the first of a repeated key holds.
std::map<std::string, std::string> ProfileValues(std::string_view text);

// <user application data>/Quorvix/vantor/GlobalMgr.db
std::filesystem::path DefaultProfilePath();

// The profile's whole text.
std::string ProfileText(const MachineId& id, std::string_view mac_hash, std::string_view disk_hash,
                        std::string_view cpu_hash);

class CSeqIDGenerator {
 public:
  virtual ~CSeqIDGenerator() = default;

  // Probes this machine and consults the profile of the interactive user. Always true: the
  // MAC step cannot fail.
  bool Generate(MachineId& id);
  // The same on given facts; an empty profile path means "no profile can be kept".
  bool Generate(const HardwareFacts& facts, const std::filesystem::path& profile, MachineId& id);

  // The acceptance rule. When accepted, `id` holds the profile's "config1".
  bool ReadProfile(const std::filesystem::path& path, std::string_view mac_hash, std::string_view disk_hash,
                   std::string_view cpu_hash, bool has_mac, bool has_disk, bool has_cpu, bool& legacy,
                   MachineId& id);
  // Rewrites the profile whole; false when it could not be written.
  bool WriteProfile(const std::filesystem::path& path, std::string_view mac_hash, std::string_view disk_hash,
                    std::string_view cpu_hash, const MachineId& id);
};

}  // namespace ZVMacID

// Runs once per process: obtains the machine id (from the shared state, or by computing it)
// and sets the device-id text. Later calls return at once; concurrent first callers wait.
// The shared state's name goes when the process ends by exit or std::quick_exit (never
// std::_Exit), whichever thread ends it; a first call while the process ends takes no name.
void InitDeviceIdOnce();

// The device-id text; empty until InitDeviceIdOnce has run.
const std::string& DeviceIdText();
