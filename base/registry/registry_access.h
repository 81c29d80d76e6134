// Every registry read, write and delete of the installer: each call opens its key, does one
// thing and closes it again. Numbers are REG_QWORD values and texts REG_SZ values; a number
// stored as REG_DWORD, or a text without its terminating NUL or of odd length, reads as missing.
// Texts are UTF-8 here and UTF-16 in the store. None of these throws or logs (apart from
// LogRegWriteFail); failures come back as the caller's default or as false.
//
// The Windows build can run its user-hive accesses as the console session's user; here every
// user-hive access acts as the person already (platform/registry/store.h: through the person's
// process when root runs for another user), so the switch is left out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/store.h"

namespace base {

using platform::registry::Hive;

// The value's text, or default_text when it is missing or malformed. REG_EXPAND_SZ data is
// returned as stored (nothing is expanded).
std::string RegReadStringAsUser(Hive hive, std::string_view key, std::string_view name,
                                std::string_view default_text);
uint64_t RegReadQwordAsUser(Hive hive, std::string_view key, std::string_view name, uint64_t default_value);

// Missing keys along the path are created, in the same commit as the value. A text ends at
// its first NUL.
bool RegWriteStringAsUser(Hive hive, std::string_view key, std::string_view name, std::string_view text);
bool RegWriteQwordAsUser(Hive hive, std::string_view key, std::string_view name, uint64_t value);
// The store's error number of this thread's last failed write or commit (kSuccess before any
// failure), for a log line that says why a value was not stored.
long RegLastWriteError();
// Logs the write of this thread that just failed: "registry write fail, key: <hive>\<key>,
// value: <name>, error: <RegLastWriteError>" (the value part left out for an empty name).
void LogRegWriteFail(Hive hive, std::string_view key, std::string_view name);

// Writes to one hive made as one step (platform::registry::WriteBatch): none is stored before
// Commit, which stores all of them durably at once or none. Texts and numbers are encoded as
// by the single writers above (a text ends at its first NUL; an empty name with an empty text
// only creates the key). For a logical step whose values may appear together.
class RegWriteBatch {
 public:
  explicit RegWriteBatch(Hive hive) : batch_(hive) {}
  void WriteString(std::string_view key, std::string_view name, std::string_view text);
  void WriteQword(std::string_view key, std::string_view name, uint64_t value);
  // A missing key or value counts as gone.
  void DeleteValue(std::string_view key, std::string_view name);
  // True when every write is stored.
  bool Commit();

 private:
  platform::registry::WriteBatch batch_;
};

// True when the machine-hive value exists as REG_QWORD (tells a missing value from a stored 0).
bool RegTryReadQwordHklm(std::string_view key, std::string_view name);

// User hive: true when every name is gone afterwards (a missing key or name counts as gone).
bool RegDeleteValueAsUser(std::string_view key, const std::vector<std::string>& names);
// True when the key (with everything below it) is gone afterwards; a tree over 512 levels deep
// or of more than 65536 keys is not removed whole (false).
bool RegDeleteKeyTreeAsUser(Hive hive, std::string_view key);

// Known folders by their Windows CSIDL number: 38 Program Files, 26 the roaming application
// data; other numbers give nothing.
inline constexpr int kCsidlProgramFiles = 38;
inline constexpr int kCsidlAppData = 26;
std::optional<std::filesystem::path> GetKnownFolderAsUser(int csidl);

}  // namespace base
