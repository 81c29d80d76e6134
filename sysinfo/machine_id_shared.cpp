#include "sysinfo/machine_id_shared.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/log/logger.h"
#include "base/text/md5.h"
#include "platform/file/lock_file.h"
#include "platform/identity.h"
#include "platform/named/namespace_folder.h"

namespace ZVMacID {
namespace {

// A name beginning with "/" is a POSIX shared-memory object; anything else a file path.
int OpenObject(const std::string& name) {
  const int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  if (!name.empty() && name.front() == '/' && name.find('/', 1) == std::string::npos) {
    return shm_open(name.c_str(), flags, 0600);
  }
  return open(name.c_str(), flags, 0600);
}

void RemoveObject(const std::string& name) {
  if (!name.empty() && name.front() == '/' && name.find('/', 1) == std::string::npos) shm_unlink(name.c_str());
  else unlink(name.c_str());
}

}  // namespace

std::unique_ptr<SharedIdState> SharedIdState::Open(const std::string& name, std::chrono::milliseconds bound) {
  const int fd = OpenObject(name);
  if (fd < 0) return nullptr;
  struct stat st {};
  // Another user's object could hand us a planted id.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    return nullptr;
  }
  bool locked = false;
  if (platform::TryLockFile(fd, platform::LockType::kExclusive)) {
    // Nobody else holds it: whatever it holds is left by processes that have ended.
    locked = ftruncate(fd, 0) == 0 && ftruncate(fd, sizeof(SharedIdSection)) == 0 &&
             platform::TryLockFile(fd, platform::LockType::kShared);
  } else {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!(locked = platform::TryLockFile(fd, platform::LockType::kShared)) && platform::LockedElsewhere(errno) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (!locked || fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(SharedIdSection))) {
    close(fd);
    return nullptr;
  }
  // The object's pages exist before they are written: on a full /dev/shm a write through the
  // mapping would end the process with SIGBUS. Without the space the id is worked out alone.
  if (const int error = posix_fallocate(fd, 0, sizeof(SharedIdSection)); error != 0) {
    base::WriteLogLine("machine id: no shared copy, no space for {}: {}", name, std::strerror(error));
    close(fd);
    return nullptr;
  }
  void* memory = mmap(nullptr, sizeof(SharedIdSection), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<SharedIdState>(new SharedIdState(name, fd, static_cast<SharedIdSection*>(memory)));
}

SharedIdState::SharedIdState(std::string name, int fd, SharedIdSection* section)
    : name_(std::move(name)), fd_(fd), section_(section) {}

SharedIdState::~SharedIdState() {
  munmap(section_, sizeof(SharedIdSection));
  RemoveNameIfLastHolder();
}

void SharedIdState::RemoveNameIfLastHolder() {
  // The last holder removes the object, as the section goes with the last process.
  if (platform::TryLockFile(fd_.get(), platform::LockType::kExclusive)) RemoveObject(name_);
}

std::string SharedIdStateName() {
  std::error_code ec;
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  const std::string leaf = "kestrim.zvguid." + std::to_string(geteuid()) + "." + base::Md5Hex(exe).substr(0, 16);
  // Root's is a file of the Global folder, which only root can change: in /dev/shm any user
  // could put the name there first (and the Local folder is the person's). Under a sandbox root
  // nothing machine-wide is touched: the object is a file of the sandbox's Global folder.
  if (platform::SandboxRoot() || geteuid() == 0) {
    std::string refused;
    if (!platform::HoldNamespaceFolder(true, {}, true, 0755, &refused)) {
      // Nothing is made through a Global folder its rule refuses: the id is worked out alone.
      base::WriteLogLine("machine id: no shared copy, the Global folder is refused: {}", refused);
      return {};
    }
    return (platform::NamespaceFolder(true) / leaf).string();
  }
  return "/" + leaf;
}

MachineId ObtainSharedMachineId(SharedIdSection* section, const std::function<MachineId()>& compute,
                                std::chrono::milliseconds bound, const std::function<void()>& pause) {
  if (section == nullptr) return compute();
  std::atomic_ref<std::uint32_t> state(section->state);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    std::uint32_t seen = kIdStateEmpty;
    if (state.compare_exchange_strong(seen, kIdStateComputing, std::memory_order_acq_rel)) {
      MachineId id = compute();
      std::memcpy(section->id, id.data(), id.size());
      state.store(kIdStateReady, std::memory_order_release);
      return id;
    }
    if (seen == kIdStateReady) {
      MachineId id;
      std::memcpy(id.data(), section->id, id.size());
      return id;
    }
    // A state word that is neither of the three is not ours to trust.
    if (seen != kIdStateComputing || std::chrono::steady_clock::now() >= deadline) return compute();
    if (pause) {
      pause();
    } else {
      std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

}  // namespace ZVMacID
