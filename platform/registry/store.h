// The registry store: keys and typed values kept in one SQLite file per hive.
//
// HKLM lives in FolderPath(kRegistryHklm), HKCU in FolderPath(kRegistryHkcu); HKCR is the key
// "SOFTWARE\Classes" of HKLM. Key paths are UTF-8 texts joined with "\"; a trailing separator
// is ignored and the empty path is the hive's root. Key and value names match without regard to
// ASCII case and keep the case they were first written with; the empty value name is the key's
// default value. A value is its type and its raw bytes (strings as UTF-16LE with their NUL), so
// readers apply their own rules to malformed data.
//
// Reads check a value's size before its bytes are read: data over kMaxValueBytes is damage
// (kValueTooLarge) and stays on disk unread, and reading or writing another value never loads
// it (a write finds its row by name only). A hive of an earlier layout is moved to the current
// one by its first write, leaving such data behind.
//
// A `Key` is a handle like a Windows key handle: it names one key of one hive and remembers the
// rights it was opened with. Every call on it is one SQLite transaction of its own (BEGIN
// IMMEDIATE for writes), so a process killed half-way leaves the previous state. A handle
// opened for writing holds a connection of its own; handles opened for reading share one
// connection per hive file, kept for the run, which reads every commit made before the call
// (by any connection or process) and is opened afresh when the file was replaced or its
// permissions changed. A lock held by another process is waited for up to 5 s at each use of
// HKLM; HKCU, the person's file, gets one wait per process (a shorter one, within the person's
// process's request bound), after which its calls answer kBusy at once. Results are Win32
// error numbers (kSuccess, kFileNotFound, ...). Handles may be used on any thread.
//
// HKCU lies in the person's space, which only the person's own rights reach
// (platform/person/person.h). A process that is the person opens the hive file itself, as it
// opens HKLM; root acting for another user asks the person's process for every HKCU operation
// (the backend of persons_hive.h, chosen by the route in one place), and that process runs this
// same code on its own hive. A handle there is the key's id in the person's hive. Every answer
// is the person's data, checked before it is taken: one that breaks the records' rules gives
// kRegistryCorrupt. While no person's process serves the run (none could start, or it was
// ended), HKCU answers kBusy, as a hive the person keeps locked does: reads fall back to their
// defaults and writes fail, as callers already handle it. A batch whose record would be over the person's record bound
// gives kInvalidParameter, and enumerations through the person's process stop at
// wire::kMaxEnumItems.
//
// Access rules are the hive files' permissions: HKLM is written by root only (file 0644 in a
// 0755 folder), HKCU by its user only (file 0600 in a 0700 folder, made by the person).
#pragma once

#include "platform/text/utf16.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::registry {

enum class Hive { kCurrentUser, kLocalMachine, kClassesRoot };

// Win32 value types.
enum ValueType : uint32_t {
  kRegNone = 0,
  kRegSz = 1,
  kRegExpandSz = 2,
  kRegBinary = 3,
  kRegDword = 4,
  kRegMultiSz = 7,
  kRegQword = 11,
};

// Win32 error numbers returned by the store.
inline constexpr long kSuccess = 0;
inline constexpr long kFileNotFound = 2;
inline constexpr long kAccessDenied = 5;
inline constexpr long kNotEnoughMemory = 8;
inline constexpr long kInvalidParameter = 87;
inline constexpr long kDiskFull = 112;
inline constexpr long kBadPathname = 161;
inline constexpr long kBusy = 170;
inline constexpr long kMoreData = 234;
inline constexpr long kNoMoreItems = 259;
inline constexpr long kBadDb = 1009;
inline constexpr long kCantOpen = 1011;
inline constexpr long kRegistryCorrupt = 1015;
inline constexpr long kRegistryIoFailed = 1016;
inline constexpr long kKeyDeleted = 1018;
// A value whose data is over kMaxValueBytes, or not stored as bytes: damage, never loaded.
inline constexpr long kValueTooLarge = 223;

// The largest value data a read hands out. Far above anything the installer stores (install
// sources, paths, JSON of a few KiB); a hive file is the user's to edit and could hold any size.
inline constexpr uint32_t kMaxValueBytes = 4 * 1024 * 1024;

enum class Access { kRead, kWrite };

struct Value {
  uint32_t type = kRegNone;
  std::vector<uint8_t> data;
};

// The hive file of a hive (HKCR answers the HKLM file).
std::filesystem::path HiveFile(Hive hive);

// "HKEY_LOCAL_MACHINE" and so on.
std::string_view HiveName(Hive hive);

// One write of a WriteBatch.
struct BatchWrite {
  enum class Op : uint8_t { kCreateKey, kSetValue, kDeleteValue };
  Op op = Op::kCreateKey;
  std::string path;
  std::string name;
  uint32_t type = kRegNone;
  std::vector<uint8_t> data;
};

// HKCU's one wait for a lock of another program's, once per process (kBusy at once after it).
inline constexpr int kUserBusyTimeoutMs = 3000;

// The person's side of HKCU (persons_hive.cpp): runs one request root asked (hive_request.h) on
// this process's own hive and puts the answer's data in *answer; returns its status.
long ServeHiveRequest(std::string_view request, std::string* answer);

class Key {
 public:
  Key();
  ~Key();
  Key(Key&&) noexcept;
  Key& operator=(Key&&) noexcept;

  // Opens an existing key. kFileNotFound when the key (or the hive file) does not exist,
  // kAccessDenied when the hive file does not allow the access.
  static long Open(Hive hive, std::string_view path, Access access, Key* out);
  // Opens the key for reading and writing, creating it and every missing key along the path
  // (and the hive file when there is none yet).
  static long Create(Hive hive, std::string_view path, Key* out);

  bool is_open() const;
  void Close();

  // Win32-style query: with data == nullptr only *type and *size are set. With a buffer of
  // *size bytes that is too small, kMoreData and *size = the bytes needed. On success *size is
  // the byte count copied. type may be null.
  long QueryValue(std::string_view name, uint32_t* type, uint8_t* data, uint32_t* size) const;
  // The whole value.
  long GetValue(std::string_view name, Value* out) const;
  // Writes (or replaces) a value; needs write access.
  long SetValue(std::string_view name, uint32_t type, const uint8_t* data, uint32_t size);
  long DeleteValue(std::string_view name);

  // Sub-keys and values in ascending order of their names (ASCII case ignored).
  // kNoMoreItems past the end.
  long EnumKey(uint32_t index, std::string* name) const;
  long EnumValue(uint32_t index, std::string* name, Value* value) const;

 private:
  friend long ServeHiveRequest(std::string_view request, std::string* answer);
  // The person's side: a handle on the key `id` of this process's hive, made as Open makes one
  // (the kept connection for reading, one of its own for writing).
  static long OnId(Hive hive, int64_t id, bool write, Key* out);
  int64_t id() const;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes to one hive made as one step: Commit applies them in the order given inside one
// transaction and makes them durable with a single synced commit, so a crash or a failed write
// leaves none of them and a reader sees either none or all of them. Keys along each path are
// created (HKCR paths as for Key). A batch belongs to one thread.
class WriteBatch {
 public:
  explicit WriteBatch(Hive hive);
  ~WriteBatch();
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;

  // The key and every missing key along its path, with no value.
  void CreateKey(std::string_view path);
  // Writes (or replaces) a value, creating its key.
  void SetValue(std::string_view path, std::string_view name, uint32_t type, std::vector<uint8_t> data);
  // Removes a value; a missing key or value is no failure (and no key is created for it).
  void DeleteValue(std::string_view path, std::string_view name);
  bool empty() const { return writes_.empty(); }
  // kSuccess when every write is stored; otherwise the first failure, and none of them is
  // (kBadPathname for a bad path, found before the hive file is opened or created).
  // The batch is empty afterwards either way.
  long Commit();

 private:
  Hive hive_;
  std::vector<BatchWrite> writes_;
};

// One value read as one step: Key::Open for reading and Key::GetValue in a single transaction,
// with no handle kept. The results are theirs (kFileNotFound for a missing key or value).
long ReadValue(Hive hive, std::string_view path, std::string_view name, Value* out);

// Deletes a key that has no sub-keys, with its values (Win32 RegDeleteKey): kFileNotFound
// when it does not exist, kAccessDenied when it still has sub-keys or is a hive's root.
long DeleteKey(Hive hive, std::string_view path);

// UTF-8 <-> UTF-16 for string data (platform/text/utf16.h).
using platform::Utf16ToUtf8;
using platform::Utf8ToUtf16;

// REG_SZ data of a text: UTF-16LE of the text up to its first NUL, plus the terminating NUL.
std::vector<uint8_t> StringData(std::string_view text);
// UTF-16 code units of little-endian bytes (an odd last byte is dropped).
std::u16string Utf16FromBytes(const std::vector<uint8_t>& data);

}  // namespace platform::registry
