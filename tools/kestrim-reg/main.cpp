// kestrim-reg: reads and writes the installer's registry store from a shell (component setup
// scripts, tests, peers). Honours KESTRIM_SYSROOT like the installer.
//
//   kestrim-reg query  'HKLM\SOFTWARE\Quorvix\Kestrim' [NAME]
//   kestrim-reg add    'HKCU\...' NAME REG_SZ|REG_EXPAND_SZ|REG_DWORD|REG_QWORD DATA
//   kestrim-reg delete 'HK..\...' [NAME]      (without NAME: the key and everything below it)
//   kestrim-reg export 'HK..\...'             (the key tree as JSON)
//
// Exit codes: 0 success, 1 key or value not found, 2 bad arguments, 3 any other failure
// (access denied, damaged store). Numbers print as 0x hexadecimal and are read as decimal or
// 0x hexadecimal; the empty NAME ("") is the key's default value, shown as "(Default)".
#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/registry/registry_access.h"
#include "platform/registry/store.h"

namespace {
namespace reg = platform::registry;
using reg::Hive;

// Fail maps store error codes onto these (not found to 1, a bad key path to 2, anything else to
// 3), and Usage returns 2 for argument errors found before the store is touched.
constexpr int kExitOk = 0;
constexpr int kExitNotFound = 1;
constexpr int kExitUsage = 2;
constexpr int kExitFailed = 3;

constexpr const char* kUsage =
    "usage: kestrim-reg query  'HKLM\\KEY' [NAME]\n"
    "       kestrim-reg add    'HKCU\\KEY' NAME REG_SZ|REG_EXPAND_SZ|REG_DWORD|REG_QWORD DATA\n"
    "       kestrim-reg delete 'HKCU\\KEY' [NAME]\n"
    "       kestrim-reg export 'HKLM\\KEY'\n"
    "hives: HKLM, HKCU, HKCR (or their HKEY_ names)\n";

// The path is relative to the hive. An empty path means the hive's root, and the path may still
// end in backslashes, which FullName, Delete and ExportKey trim where it matters.
struct KeyArg {
  Hive hive;
  std::string path;
};

// Only ASCII a to z are folded, so "hkcu" matches "HKCU" while other bytes must be equal as they
// stand.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Splits at the first backslash: "hkcu\Software\X" gives kCurrentUser with path "Software\X", and
// "HKLM" alone gives the hive root with an empty path. The kLocalMachine default is always
// overwritten or the result discarded.
std::optional<KeyArg> ParseKey(std::string_view text) {
  const size_t sep = text.find('\\');
  const std::string_view hive = text.substr(0, sep);
  KeyArg key{Hive::kLocalMachine, sep == std::string_view::npos ? "" : std::string(text.substr(sep + 1))};
  if (EqualsNoCase(hive, "HKLM") || EqualsNoCase(hive, "HKEY_LOCAL_MACHINE")) key.hive = Hive::kLocalMachine;
  else if (EqualsNoCase(hive, "HKCU") || EqualsNoCase(hive, "HKEY_CURRENT_USER")) key.hive = Hive::kCurrentUser;
  else if (EqualsNoCase(hive, "HKCR") || EqualsNoCase(hive, "HKEY_CLASSES_ROOT")) key.hive = Hive::kClassesRoot;
  else return std::nullopt;
  return key;
}

// The hive's name is joined to the path and trailing backslashes are dropped, so "Software\X\" and
// "Software\X" print alike. The size guard never strips the name down to nothing.
std::string FullName(const KeyArg& key) {
  std::string name(reg::HiveName(key.hive));
  if (!key.path.empty()) name += "\\" + key.path;
  while (name.size() > 1 && name.back() == '\\') name.pop_back();
  return name;
}

// Types outside the known set print as REG_TYPE_ followed by their decimal number, so such values
// still show in query and export output.
std::string TypeName(uint32_t type) {
  switch (type) {
    case reg::kRegNone: return "REG_NONE";
    case reg::kRegSz: return "REG_SZ";
    case reg::kRegExpandSz: return "REG_EXPAND_SZ";
    case reg::kRegBinary: return "REG_BINARY";
    case reg::kRegDword: return "REG_DWORD";
    case reg::kRegMultiSz: return "REG_MULTI_SZ";
    case reg::kRegQword: return "REG_QWORD";
    default: return fmt::format("REG_TYPE_{}", type);
  }
}

// Two uppercase hex digits per byte in stored order; empty data gives an empty string.
std::string Hex(const std::vector<uint8_t>& data) {
  std::string out;
  for (uint8_t b : data) out += fmt::format("{:02X}", b);
  return out;
}

// The first byte is the least significant: {0x34, 0x12, 0x00, 0x00} gives 0x1234. Callers pass
// exactly 4 or 8 bytes.
uint64_t LittleEndian(const std::vector<uint8_t>& data) {
  uint64_t v = 0;
  for (size_t i = data.size(); i-- > 0;) v = (v << 8) | data[i];
  return v;
}

// A string value as text: up to its first NUL; nullopt when the data is not whole UTF-16
// with a terminating NUL.
std::optional<std::string> WellFormedText(const reg::Value& v) {
  // Fewer than two bytes or an odd count cannot hold whole UTF-16 units plus a terminator.
  if (v.data.size() < 2 || v.data.size() % 2 != 0) return std::nullopt;
  const std::u16string wide = reg::Utf16FromBytes(v.data);
  if (wide.back() != u'\0') return std::nullopt;
  // The c_str view stops at the first NUL, so the terminator and anything after an embedded NUL
  // are left out.
  return reg::Utf16ToUtf8(std::u16string_view(wide.c_str()));
}

std::string DataText(const reg::Value& v) {
  switch (v.type) {
    case reg::kRegSz:
    case reg::kRegExpandSz: {
      // Malformed string data is still shown, converting every unit including any NULs, instead of
      // falling back to hex.
      if (auto text = WellFormedText(v)) return *text;
      std::u16string wide = reg::Utf16FromBytes(v.data);
      return reg::Utf16ToUtf8(wide);
    }
    case reg::kRegDword:
      // A DWORD or QWORD of the wrong size breaks out to the hex dump below rather than being read
      // as a number.
      if (v.data.size() == 4) return fmt::format("{:#x}", LittleEndian(v.data));
      break;
    case reg::kRegQword:
      if (v.data.size() == 8) return fmt::format("{:#x}", LittleEndian(v.data));
      break;
    default: break;
  }
  return Hex(v.data);
}

// The familiar codes carry their number in the message so the text matches what other registry
// tools report.
std::string ErrorText(long code) {
  switch (code) {
    case reg::kFileNotFound: return "not found (2)";
    case reg::kAccessDenied: return "access denied (5)";
    case reg::kBadPathname: return "bad key path (161)";
    case reg::kBusy: return "the store is busy (170)";
    case reg::kCantOpen: return "cannot open the store (1011)";
    case reg::kRegistryCorrupt: return "the store is damaged (1015)";
    default: return fmt::format("registry error {}", code);
  }
}

int Fail(const std::string& what, long code) {
  std::cerr << "kestrim-reg: " << what << ": " << ErrorText(code) << "\n";
  return code == reg::kFileNotFound ? kExitNotFound : code == reg::kBadPathname ? kExitUsage : kExitFailed;
}

int Usage(const std::string& why) {
  std::cerr << "kestrim-reg: " << why << "\n" << kUsage;
  return kExitUsage;
}

void PrintValue(const std::string& name, const reg::Value& v) {
  std::cout << "    " << (name.empty() ? "(Default)" : name) << "    " << TypeName(v.type) << "    "
            << DataText(v) << "\n";
}

// Prints the full key name, then one indented line per value, then a blank line and each sub-key's
// full name. Enumeration ends at kNoMoreItems; any other code fails even though part of the
// listing is already on stdout.
int Query(const KeyArg& key, const std::optional<std::string>& name) {
  reg::Key k;
  if (long rc = reg::Key::Open(key.hive, key.path, reg::Access::kRead, &k); rc != reg::kSuccess) {
    return Fail("key " + FullName(key), rc);
  }
  reg::Value v;
  if (name) {
    if (long rc = k.GetValue(*name, &v); rc != reg::kSuccess) return Fail("value \"" + *name + "\"", rc);
    std::cout << FullName(key) << "\n";
    PrintValue(*name, v);
    return kExitOk;
  }
  std::cout << FullName(key) << "\n";
  std::string value_name;
  long rc = reg::kSuccess;
  // Index i runs from 0 until EnumValue stops returning kSuccess, and rc keeps that last code for
  // the check below.
  for (uint32_t i = 0; (rc = k.EnumValue(i, &value_name, &v)) == reg::kSuccess; ++i) PrintValue(value_name, v);
  if (rc != reg::kNoMoreItems) return Fail("values of " + FullName(key), rc);
  std::string sub;
  bool first = true;
  for (uint32_t i = 0; (rc = k.EnumKey(i, &sub)) == reg::kSuccess; ++i) {
    if (first) std::cout << "\n";
    first = false;
    std::cout << FullName(key) << "\\" << sub << "\n";
  }
  if (rc != reg::kNoMoreItems) return Fail("sub-keys of " + FullName(key), rc);
  return kExitOk;
}

// Sign and leading space are refused here because strtoull would accept leading blanks and a minus
// sign. "0x1F" gives 31, "0x" alone falls to decimal and fails at the x, and 4294967296 fails
// against the DWORD maximum.
std::optional<uint64_t> ParseNumber(const std::string& text, uint64_t max) {
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return std::nullopt;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
  if (errno != 0 || end == nullptr || *end != '\0' || value > max) return std::nullopt;
  return value;
}

int Add(const KeyArg& key, const std::string& name, const std::string& type_text, const std::string& data) {
  uint32_t type = 0;
  std::vector<uint8_t> bytes;
  if (type_text == "REG_SZ" || type_text == "REG_EXPAND_SZ") {
    if (data.find('\0') != std::string::npos) return Usage("DATA holds a NUL");
    type = type_text == "REG_SZ" ? reg::kRegSz : reg::kRegExpandSz;
    bytes = reg::StringData(data);
  } else if (type_text == "REG_DWORD" || type_text == "REG_QWORD") {
    const bool dword = type_text == "REG_DWORD";
    const auto number = ParseNumber(data, dword ? 0xFFFFFFFFULL : ~0ULL);
    if (!number) return Usage("bad " + type_text + " data \"" + data + "\" (decimal or 0x hexadecimal)");
    type = dword ? reg::kRegDword : reg::kRegQword;
    // Stored little-endian: 0x1234 as REG_DWORD becomes 34 12 00 00.
    for (int i = 0; i < (dword ? 4 : 8); ++i) bytes.push_back(static_cast<uint8_t>(*number >> (8 * i)));
  } else {
    return Usage("unknown type \"" + type_text + "\"");
  }
  reg::Key k;
  // The key is opened or created before the value is written, so adding to a missing key path
  // builds the key first.
  if (long rc = reg::Key::Create(key.hive, key.path, &k); rc != reg::kSuccess) return Fail("key " + FullName(key), rc);
  if (long rc = k.SetValue(name, type, bytes.data(), static_cast<uint32_t>(bytes.size())); rc != reg::kSuccess) {
    return Fail("value \"" + name + "\"", rc);
  }
  return kExitOk;
}

// Without NAME the whole key tree is deleted. With NAME only that value goes, through a key opened
// for write.
int Delete(const KeyArg& key, const std::optional<std::string>& name) {
  std::string path = key.path;
  while (!path.empty() && path.back() == '\\') path.pop_back();
  // Trimming first makes "HKCU\" count as the root too, so it is refused as well.
  if (!name && path.empty()) return Usage("refusing to delete a hive's root");
  reg::Key k;
  const reg::Access access = name ? reg::Access::kWrite : reg::Access::kRead;
  // For a tree delete the key is opened for read only, to report a missing key as not found (exit
  // 1), and is closed before the tree delete runs.
  if (long rc = reg::Key::Open(key.hive, key.path, access, &k); rc != reg::kSuccess) {
    return Fail("key " + FullName(key), rc);
  }
  if (name) {
    if (long rc = k.DeleteValue(*name); rc != reg::kSuccess) return Fail("value \"" + *name + "\"", rc);
    return kExitOk;
  }
  k.Close();
  if (!base::RegDeleteKeyTreeAsUser(key.hive, path)) {
    // Say why: the key (or a sub-key) could not be deleted.
    reg::Key probe;
    // If the key still opens for write, a part of the tree could not be removed and this is
    // reported as access denied. Otherwise the open's own error is reported.
    const long rc = reg::Key::Open(key.hive, path, reg::Access::kWrite, &probe);
    return Fail("key " + FullName(key), rc == reg::kSuccess ? reg::kAccessDenied : rc);
  }
  return kExitOk;
}

// Fills out with "key", "values" and "keys" in that order, recursing into each sub-key. Strings
// become text, well-sized numbers become JSON numbers, and anything else becomes a "hex" field.
// Sub-key names are gathered and this key is closed before recursing, so only one handle is open
// at a time.
long ExportKey(const KeyArg& key, nlohmann::ordered_json* out) {
  reg::Key k;
  if (long rc = reg::Key::Open(key.hive, key.path, reg::Access::kRead, &k); rc != reg::kSuccess) return rc;
  (*out)["key"] = FullName(key);
  nlohmann::ordered_json values = nlohmann::ordered_json::array();
  std::string name;
  reg::Value v;
  long rc = reg::kSuccess;
  for (uint32_t i = 0; (rc = k.EnumValue(i, &name, &v)) == reg::kSuccess; ++i) {
    nlohmann::ordered_json item;
    item["name"] = name;
    item["type"] = TypeName(v.type);
    const bool text_type = v.type == reg::kRegSz || v.type == reg::kRegExpandSz;
    // The string is checked and converted twice; both calls see the same data.
    if (text_type && WellFormedText(v)) item["data"] = *WellFormedText(v);
    else if (v.type == reg::kRegDword && v.data.size() == 4) item["data"] = LittleEndian(v.data);
    else if (v.type == reg::kRegQword && v.data.size() == 8) item["data"] = LittleEndian(v.data);
    else item["hex"] = Hex(v.data);  // malformed or binary: the raw bytes
    values.push_back(std::move(item));
  }
  if (rc != reg::kNoMoreItems) return rc;
  (*out)["values"] = std::move(values);
  std::vector<std::string> subs;
  for (uint32_t i = 0; (rc = k.EnumKey(i, &name)) == reg::kSuccess; ++i) subs.push_back(name);
  if (rc != reg::kNoMoreItems) return rc;
  k.Close();
  nlohmann::ordered_json keys = nlohmann::ordered_json::array();
  std::string prefix = key.path;
  while (!prefix.empty() && prefix.back() == '\\') prefix.pop_back();
  if (!prefix.empty()) prefix += "\\";
  for (const std::string& sub : subs) {
    nlohmann::ordered_json child;
    rc = ExportKey({key.hive, prefix + sub}, &child);
    // A sub-key that disappears between listing and opening is skipped. Any other error aborts the
    // whole export.
    if (rc == reg::kFileNotFound) continue;  // deleted meanwhile
    if (rc != reg::kSuccess) return rc;
    keys.push_back(std::move(child));
  }
  (*out)["keys"] = std::move(keys);
  return reg::kSuccess;
}

int Export(const KeyArg& key) {
  nlohmann::ordered_json tree;
  if (long rc = ExportKey(key, &tree); rc != reg::kSuccess) return Fail("key " + FullName(key), rc);
  // The replace handler turns invalid UTF-8 in names or data into replacement characters instead
  // of making dump throw.
  std::cout << tree.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  return kExitOk;
}

}  // namespace

// The hive is checked before the command, so an unknown command with a bad hive reports the hive.
// Known commands with the wrong argument count fall through to the usage message at the end.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage("no command");
  const std::string& command = args[0];
  if (args.size() < 2) return Usage("no key");
  const auto key = ParseKey(args[1]);
  if (!key) return Usage("unknown hive in \"" + args[1] + "\"");
  try {
    if (command == "query" && args.size() <= 3) {
      return Query(*key, args.size() == 3 ? std::optional<std::string>(args[2]) : std::nullopt);
    }
    if (command == "add" && args.size() == 5) return Add(*key, args[2], args[3], args[4]);
    if (command == "delete" && args.size() <= 3) {
      return Delete(*key, args.size() == 3 ? std::optional<std::string>(args[2]) : std::nullopt);
    }
    if (command == "export" && args.size() == 2) return Export(*key);
  } catch (const std::exception& e) {
    // Exceptions thrown from the store or its JSON conversion end with exit 3, not the usage code.
    std::cerr << "kestrim-reg: " << e.what() << "\n";
    return kExitFailed;
  }
  return Usage("bad arguments for \"" + command + "\"");
}
