// The machine id shared by the running processes of one program, in place of the Windows
// build's shared data section: a 32-byte POSIX shared-memory object, per program file and user
// (under a sandbox root, a file of the sandbox's local namespace folder, mapped the same way).
//
// Layout: a 32-bit state word (0 no id yet, 0xFF a process is computing it, 1 ready), then at
// byte 16 the 16 id bytes. One process wins the change 0 -> 0xFF and computes; the others wait
// until the word is 1 and copy the id. A waiter gives up after a bound and computes the id on
// its own (the profile makes that the same id), so a computing process that dies cannot hold
// the others up for long.
//
// Lifetime: every process that uses the object holds an OFD read lock on it until it ends.
// A process that finds no other holder (its write lock succeeds) resets the object, as a fresh
// section would be; the last one to close it removes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/file/unique_fd.h"
#include "sysinfo/machine_id.h"

namespace ZVMacID {

inline constexpr std::uint32_t kIdStateEmpty = 0;
inline constexpr std::uint32_t kIdStateComputing = 0xFF;
inline constexpr std::uint32_t kIdStateReady = 1;

struct SharedIdSection {
  std::uint32_t state;
  std::uint8_t unused[12];
  std::uint8_t id[16];
};
static_assert(sizeof(SharedIdSection) == 32);

// How long a process waits for another one (to compute the id, or to let it open the object).
inline constexpr std::chrono::milliseconds kSharedIdWaitBound{5000};

class SharedIdState {
 public:
  // Opens (creating) the object of that name ("/name" a shared-memory object, else a file
  // path); nothing when it cannot be opened, is not this user's, stays locked by another
  // process longer than `bound`, or its space cannot be reserved (a full /dev/shm: logged).
  static std::unique_ptr<SharedIdState> Open(const std::string& name,
                                             std::chrono::milliseconds bound = kSharedIdWaitBound);
  ~SharedIdState();
  SharedIdState(const SharedIdState&) = delete;
  SharedIdState& operator=(const SharedIdState&) = delete;

  SharedIdSection* section() const { return section_; }

  // What the destructor does to the name (removed when no other process holds it), with the
  // mapping and the descriptor kept until the process ends: for a copy that a thread may still
  // read while the process exits. Call once, and do not destroy the object afterwards.
  void RemoveNameIfLastHolder();

 private:
  SharedIdState(std::string name, int fd, SharedIdSection* section);
  std::string name_;
  platform::UniqueFd fd_;
  SharedIdSection* section_ = nullptr;
};

// "/kestrim.zvguid.<uid>.<digest of the program file>", or that leaf in the Global namespace
// folder for root, in the sandbox's Local one under a sandbox root. Empty (no shared state: it
// cannot be opened) for root when its Global folder cannot be held.
std::string SharedIdStateName();

// The election. Without a section the id is computed locally. `pause` runs between two looks
// at a state word that is still 0xFF (default: yield, then sleep 1 ms).
MachineId ObtainSharedMachineId(SharedIdSection* section, const std::function<MachineId()>& compute,
                                std::chrono::milliseconds bound = kSharedIdWaitBound,
                                const std::function<void()>& pause = {});

}  // namespace ZVMacID
