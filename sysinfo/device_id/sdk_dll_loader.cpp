#include "sysinfo/device_id/sdk_dll_loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/log/logger.h"
#include "base/report/event_sink.h"
#include "base/system/module.h"
#include "platform/load_guard.h"
#include "platform/thread/mutex.h"

namespace {

constexpr std::size_t kMaxDirectoryBytes = 1023;

// Root and whoever owns the installer's executable may own the library.
uid_t ExecutableOwner() {
  struct stat st {};
  return ::stat("/proc/self/exe", &st) == 0 ? st.st_uid : 0;
}

// Who may own the library besides root: the executable's owner only in a run that is not root's,
// where a library of theirs gets no rights their program lacks. Root loads root's alone: run in
// place from a folder of the person's (their Downloads), any file there is the person's, one
// their browser saved from a web page among them.
uid_t OtherOwner() { return base::IsProcessElevated() ? 0 : ExecutableOwner(); }

bool NeedsEscape(unsigned char c) { return c >= 0x01 && c <= 0x1F; }

}  // namespace

std::string RecordField(const unsigned char* field, std::size_t size) {
  const void* nul = std::memchr(field, 0, size);
  if (nul == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(field), static_cast<const unsigned char*>(nul) - field);
}

std::string DeviceIdRecord::FirstId() const {
  return RecordField(bytes + DOVIX_FIRST_ID_OFFSET, DOVIX_FIRST_ID_SIZE);
}

std::string DeviceIdRecord::SecondId() const {
  return RecordField(bytes + DOVIX_SECOND_ID_OFFSET, DOVIX_SECOND_ID_SIZE);
}

SdkDllLoader::SdkDllLoader(std::string fixed_app_key) : fixed_app_key_(std::move(fixed_app_key)) {}

void SdkDllLoader::LogRefusalOnce(const std::string& text) {
  // Asked again on every analytics event while it fails: one line per loader is enough.
  if (!refusal_logged_.exchange(true)) base::WriteLogLine("{}", text);
}

SdkStatus SdkDllLoader::LoadSdkLibrary(const char* directory) {
  if (module_.load(std::memory_order_acquire) != nullptr) return SdkStatus::kOk;
  if (directory == nullptr) return SdkStatus::kNoFolder;
  std::string folder;
  int held = -1;  // the executable's folder, held since start-up
  if (*directory != '\0') {
    folder.assign(directory, strnlen(directory, kMaxDirectoryBytes));
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  } else {
    // The held folder and its library are what they were at the refusal: not looked at again.
    if (held_folder_refused_.load()) return SdkStatus::kLoadFailed;
    const std::string exe = base::GetModuleFilePath().string();
    if (exe.empty()) return SdkStatus::kNoExecutablePath;
    // Never by the executable's path: once the executable is removed, whatever stands under
    // its folder's name may be anyone's.
    held = base::HeldModuleFolder();
    if (held < 0) return SdkStatus::kNoExecutableFolder;
    folder = std::filesystem::path(exe).parent_path().string();
  }
  const platform::GuardedFile file = held >= 0 ? platform::OpenGuardedFileAt(held, kLibraryName, {0, OtherOwner()})
                                               : platform::OpenGuardedFile(folder, kLibraryName, {0, OtherOwner()});
  if (file.error == ENOENT || file.error == ENOTDIR) return SdkStatus::kLibraryMissing;
  const std::string path = (std::filesystem::path(folder) / kLibraryName).string();
  if (file.fd < 0) {
    // A folder that the rules refuse may hold no library at all: then it is only missing.
    struct stat st {};
    const bool named = held >= 0 ? ::fstatat(held, kLibraryName, &st, AT_SYMLINK_NOFOLLOW) == 0
                                 : ::lstat(path.c_str(), &st) == 0;
    if (!named && (errno == ENOENT || errno == ENOTDIR)) return SdkStatus::kLibraryMissing;
    if (held >= 0) held_folder_refused_.store(true);
    LogRefusalOnce("device-id library " + path + " not loaded: " +
                   (file.why.empty() ? std::string(std::strerror(file.error)) : file.why));
    return SdkStatus::kLoadFailed;
  }
  void* handle = dlopen(platform::DescriptorPath(file.fd).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) ::close(file.fd);
  // Loaded, the descriptor stays open for good: the dynamic loader knows the library by its
  // "/proc/self/fd/N" name, and a later load through a reused N would get this library back.
  if (handle == nullptr) {
    const char* error = dlerror();
    LogRefusalOnce("device-id library " + path + " not loaded: " + (error ? error : "dlopen failed"));
    return SdkStatus::kLoadFailed;
  }
  module_.store(handle, std::memory_order_release);
  return SdkStatus::kOk;
}

void* SdkDllLoader::Symbol(const char* name) const {
  void* module = module_.load(std::memory_order_acquire);
  return module == nullptr ? nullptr : dlsym(module, name);
}

SdkStatus SdkDllLoader::InitDeviceIdSdk(const char* app_key, std::map<std::string, std::string> params,
                                        std::uint8_t flag, const char* directory) {
  std::lock_guard lock(init_mutex_);
  if (inited_.load(std::memory_order_acquire)) return SdkStatus::kOk;
  if (const SdkStatus status = LoadSdkLibrary(directory); status != SdkStatus::kOk) return status;
  auto init = reinterpret_cast<dovix_init_fn>(Symbol("a1"));
  if (init == nullptr) return SdkStatus::kNoInitExport;
  const std::string key = !fixed_app_key_.empty() ? fixed_app_key_ : (app_key ? app_key : "");
  const std::string json = params.empty() ? std::string() : ParamsToJson(params);
  if (init(key.c_str(), 0, "", json.c_str(), "", flag) != 0) return SdkStatus::kInitFailed;
  app_key_ = key;
  inited_.store(true, std::memory_order_release);
  return SdkStatus::kOk;
}

DeviceIdRecord SdkDllLoader::GetDeviceIdRecord() {
  platform::MutexLock lock(record_mutex_);
  if (inited() && record_.Empty()) {
    if (auto read = reinterpret_cast<dovix_read_record_fn>(Symbol("b"))) {
      DeviceIdRecord fresh;
      if (read(app_key_.c_str(), fresh.bytes, DOVIX_RECORD_SIZE) == 0) record_ = fresh;
    }
  }
  return record_;
}

bool SdkDllLoader::RequestRecordAsync(dovix_record_callback callback) {
  if (!inited()) return false;
  auto request = reinterpret_cast<dovix_request_record_fn>(Symbol("c"));
  if (request == nullptr) return false;
  request(app_key_.c_str(), callback);
  return true;
}

std::string SdkDllLoader::app_key() const { return inited() ? app_key_ : std::string(); }

std::string SdkDllLoader::ParamsToJson(const std::map<std::string, std::string>& params) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : params) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += key;
    out += "\":\"";
    out += EscapeJsonString(value);
    out += '"';
  }
  out += '}';
  return out;
}

std::string SdkDllLoader::EscapeJsonString(std::string_view value) {
  if (value.empty()) return {};
  bool plain = true;
  for (const char c : value) {
    if (c == '"' || c == '\\' || NeedsEscape(static_cast<unsigned char>(c))) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(value);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() + 8);
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0) break;
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (NeedsEscape(byte)) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out;
}

// Made before main and never destroyed, so a library thread answering late never meets a
// destroyed loader.
SdkDllLoader& VornSdkLoader() {
  static SdkDllLoader* const loader = new SdkDllLoader();
  return *loader;
}

SdkDllLoader& DovixSdkLoader() {
  static SdkDllLoader* const loader = new SdkDllLoader(base::kAnalyticsAppKey);
  return *loader;
}

namespace {
[[maybe_unused]] const bool kLoadersMade = (VornSdkLoader(), DovixSdkLoader(), true);
}  // namespace
