// Send and receive counters per (sender type, target type, message number). They live in memory
// while the process runs; at IpcUninit they are added to the counters of earlier runs, kept as
// "ipc_send_analysis" and "ipc_recv_analysis" under the product key in HKCU.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/ipc/client_type.h"
#include "platform/thread/mutex.h"

namespace ipc {

struct IpcStatKey {
  ClientType from = 0;
  ClientType to = 0;
  int32_t msg_id = 0;
  bool operator==(const IpcStatKey&) const = default;
};

struct IpcStatKeyHash {
  std::size_t operator()(const IpcStatKey& k) const {
    return std::hash<int32_t>()(k.from) ^ std::hash<int32_t>()(k.to) ^ std::hash<int32_t>()(k.msg_id);
  }
};

struct IpcSendStat {
  uint64_t total = 0;
  uint64_t success = 0;
};

struct IpcRecvStat {
  uint64_t total = 0;
  uint64_t avg_cost = 0;  // microseconds
};

using IpcSendStats = std::unordered_map<IpcStatKey, IpcSendStat, IpcStatKeyHash>;
using IpcRecvStats = std::unordered_map<IpcStatKey, IpcRecvStat, IpcStatKeyHash>;

// What an IpcStatStore reads when nothing is stored under the name.
inline constexpr char kNothingStored[] = "DEFAULT_VALUE";

// Where the counters of earlier runs are kept.
class IpcStatStore {
 public:
  virtual ~IpcStatStore() = default;
  // The stored text, or kNothingStored when there is none.
  virtual std::string Read(const std::string& name) = 0;
  virtual void Write(const std::string& name, const std::string& text) = 0;
  virtual void Delete(const std::string& name) = 0;
  // Delete and then Write as one step where the store can: afterwards the name holds the text,
  // or nothing when the write failed.
  virtual void Replace(const std::string& name, const std::string& text) {
    Delete(name);
    Write(name, text);
  }
};

// The product key in HKCU.
std::shared_ptr<IpcStatStore> RegistryStatStore();

// Transit time of a packet: now minus its send time; a send time in the future costs 0.
uint64_t ReceiveCost(std::optional<uint64_t> send_time_us, uint64_t now_us);

// The stored forms (compact JSON arrays of [key, value] pairs). Decoding throws
// nlohmann::json::exception on any invalid part.
std::string EncodeSendStats(const IpcSendStats& stats);
std::string EncodeRecvStats(const IpcRecvStats& stats);
IpcSendStats DecodeSendStats(const std::string& text);
IpcRecvStats DecodeRecvStats(const std::string& text);

class IpcQualityMonitor {
 public:
  explicit IpcQualityMonitor(std::shared_ptr<IpcStatStore> store) : store_(std::move(store)) {}

  void CountSend(const IpcStatKey& key, bool accepted);
  void CountRecv(const IpcStatKey& key, uint64_t cost_us);

  // Read, decode and delete the stored value; empty when there was none or it was invalid.
  IpcSendStats LoadSendStats();
  IpcRecvStats LoadRecvStats();
  // Merge the stored counters into the current ones and store the result.
  void SaveSendStats();
  void SaveRecvStats();

  IpcSendStats SendStats() const;
  IpcRecvStats RecvStats() const;

 private:
  std::shared_ptr<IpcStatStore> store_;
  mutable platform::Mutex mutex_;
  IpcSendStats send_ GUARDED_BY(mutex_);
  IpcRecvStats recv_ GUARDED_BY(mutex_);
};

}  // namespace ipc
