#include "base/registry/registry_access.h"

#include <atomic>
#include <set>

#include "base/log/logger.h"
#include "base/text/convert.h"
#include "platform/folders.h"
#include "platform/thread/mutex.h"

namespace base {
namespace reg = platform::registry;

namespace {

std::string_view CutAtNul(std::string_view text) {
  const size_t nul = text.find('\0');
  return nul == std::string_view::npos ? text : text.substr(0, nul);
}

thread_local long last_write_error = reg::kSuccess;

// True on success; otherwise keeps the error for RegLastWriteError.
bool Stored(long result) {
  if (result == reg::kSuccess) return true;
  last_write_error = result;
  return false;
}

// One write as one synced commit: the key, every missing key along its path and the value go
// in together, so a key is never left behind without its value. A failure keeps the error the
// Win32 order (open, create, open again, set) ends with: the last open's when that fails,
// which tells a missing hive or key from a failed commit, else the commit's.
bool CommitOne(Hive hive, std::string_view key, reg::WriteBatch* batch) {
  const long rc = batch->Commit();
  if (rc == reg::kSuccess) return true;
  reg::Key k;
  const long open = reg::Key::Open(hive, key, reg::Access::kWrite, &k);
  return Stored(open != reg::kSuccess ? open : rc);
}

// REG_QWORD data: 8 bytes, little-endian.
std::vector<uint8_t> QwordData(uint64_t value) {
  std::vector<uint8_t> data(8);
  for (int i = 0; i < 8; ++i) data[static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
  return data;
}

// A text ends at its first NUL; an empty name with an empty text only creates the key.
void AddString(reg::WriteBatch* batch, std::string_view key, std::string_view name, std::string_view text) {
  name = CutAtNul(name);
  text = CutAtNul(text);
  if (name.empty() && text.empty()) {
    batch->CreateKey(key);
  } else {
    batch->SetValue(key, name, reg::kRegSz, reg::StringData(text));
  }
}

// A value read as one step. One over the store's bound is damage: it reads as missing, and the
// first of a run is logged.
long ReadBoundedValue(Hive hive, std::string_view key, std::string_view name, reg::Value* out) {
  const long rc = reg::ReadValue(hive, key, name, out);
  static std::atomic<bool> logged{false};
  if (rc == reg::kValueTooLarge && !logged.exchange(true)) {
    WriteLogLine("registry value refused, over {} bytes or not bytes, key: {}\\{}, value: {}", reg::kMaxValueBytes,
                 reg::HiveName(hive), key, name);
  }
  return rc;
}

// Each value of the person's hive this process takes (of the type its reader asks for) is logged
// once, by name: which of the person's values the run used can then be read from the log.
void NoteTaken(Hive hive, std::string_view key, std::string_view name, std::string_view type) {
  if (hive != Hive::kCurrentUser) return;
  // Never destroyed: a thread may read the hive while the process exits.
  static auto* const mutex = new platform::Mutex;
  static auto* const noted = new std::set<std::string>;
  {
    platform::MutexLock lock(*mutex);
    if (!noted->insert(std::string(key) + '\\' + std::string(name)).second) return;
  }
  WriteLogLine("person's hive value taken: {}\\{}, value: {} ({})", reg::HiveName(hive), key, name, type);
}

}  // namespace

std::string RegReadStringAsUser(Hive hive, std::string_view key, std::string_view name,
                                std::string_view default_text) {
  const std::string fallback(CutAtNul(default_text));
  reg::Value value;
  if (ReadBoundedValue(hive, key, name, &value) != reg::kSuccess) return fallback;
  if (value.type != reg::kRegSz && value.type != reg::kRegExpandSz) return fallback;
  // Asked for as Win32 callers do: with a buffer of the size rounded down to even, which odd
  // data does not fit.
  if (value.data.size() < 2 || value.data.size() % 2 != 0) return fallback;
  const std::u16string wide = reg::Utf16FromBytes(value.data);
  if (wide.back() != u'\0') return fallback;  // a text without its terminator is not accepted
  NoteTaken(hive, key, name, "REG_SZ");
  return WideToUtf8(std::u16string_view(wide.c_str()));
}

uint64_t RegReadQwordAsUser(Hive hive, std::string_view key, std::string_view name, uint64_t default_value) {
  reg::Value stored;
  if (ReadBoundedValue(hive, key, name, &stored) != reg::kSuccess || stored.type != reg::kRegQword ||
      stored.data.size() != 8) {
    return default_value;
  }
  NoteTaken(hive, key, name, "REG_QWORD");
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | stored.data[static_cast<size_t>(i)];
  return value;
}

bool RegWriteStringAsUser(Hive hive, std::string_view key, std::string_view name, std::string_view text) {
  reg::WriteBatch batch(hive);
  AddString(&batch, key, name, text);
  return CommitOne(hive, key, &batch);
}

bool RegWriteQwordAsUser(Hive hive, std::string_view key, std::string_view name, uint64_t value) {
  reg::WriteBatch batch(hive);
  batch.SetValue(key, name, reg::kRegQword, QwordData(value));
  return CommitOne(hive, key, &batch);
}

long RegLastWriteError() { return last_write_error; }

void LogRegWriteFail(Hive hive, std::string_view key, std::string_view name) {
  if (name.empty()) {
    WriteLogLine("registry write fail, key: {}\\{}, error: {}", reg::HiveName(hive), key, last_write_error);
  } else {
    WriteLogLine("registry write fail, key: {}\\{}, value: {}, error: {}", reg::HiveName(hive), key, name,
                 last_write_error);
  }
}

void RegWriteBatch::WriteString(std::string_view key, std::string_view name, std::string_view text) {
  AddString(&batch_, key, name, text);
}

void RegWriteBatch::WriteQword(std::string_view key, std::string_view name, uint64_t value) {
  batch_.SetValue(key, name, reg::kRegQword, QwordData(value));
}

void RegWriteBatch::DeleteValue(std::string_view key, std::string_view name) { batch_.DeleteValue(key, name); }

bool RegWriteBatch::Commit() { return Stored(batch_.Commit()); }

bool RegTryReadQwordHklm(std::string_view key, std::string_view name) {
  reg::Value stored;
  // Data longer than the 8 bytes a Win32 caller asks with does not fit and fails the read.
  return ReadBoundedValue(Hive::kLocalMachine, key, name, &stored) == reg::kSuccess &&
         stored.type == reg::kRegQword && stored.data.size() <= 8;
}

bool RegDeleteValueAsUser(std::string_view key, const std::vector<std::string>& names) {
  reg::Key k;
  const long open = reg::Key::Open(Hive::kCurrentUser, key, reg::Access::kWrite, &k);
  if (open == reg::kFileNotFound) return true;
  if (open != reg::kSuccess) return false;
  bool all_gone = true;
  for (const std::string& name : names) {
    const long rc = k.DeleteValue(name);
    if (rc != reg::kSuccess && rc != reg::kFileNotFound) all_gone = false;
  }
  return all_gone;
}

namespace {

// A tree removal's bounds: the source platform's deepest key tree, and keys visited in all. The
// person's process answers HKCU's enumerations, and an answer that never ends must not hold root.
constexpr int kMaxTreeDepth = 512;
constexpr int kMaxTreeKeys = 65536;

bool DeleteKeyTree(Hive hive, std::string_view key, int depth, int* visits) {
  if (depth >= kMaxTreeDepth || ++*visits > kMaxTreeKeys) return false;
  if (reg::DeleteKey(hive, key) == reg::kSuccess) return true;

  reg::Key k;
  const long open = reg::Key::Open(hive, key, reg::Access::kRead, &k);
  if (open == reg::kFileNotFound) return true;
  if (open != reg::kSuccess) return false;

  std::string prefix(key);
  if (prefix.empty() || prefix.back() != '\\') prefix.push_back('\\');
  // Index 0 every time: the child before it is gone.
  std::string child;
  while (k.EnumKey(0, &child) == reg::kSuccess) {
    if (!DeleteKeyTree(hive, prefix + child, depth + 1, visits)) break;
  }
  k.Close();
  return reg::DeleteKey(hive, key) == reg::kSuccess;
}

}  // namespace

bool RegDeleteKeyTreeAsUser(Hive hive, std::string_view key) {
  int visits = 0;
  return DeleteKeyTree(hive, key, 0, &visits);
}

std::optional<std::filesystem::path> GetKnownFolderAsUser(int csidl) {
  switch (csidl) {
    case kCsidlProgramFiles: return platform::FolderPath(platform::Folder::kProgramFiles);
    case kCsidlAppData: return platform::FolderPath(platform::Folder::kUserAppData);
    default: return std::nullopt;
  }
}

}  // namespace base
