/*
 * Counts sends and receives per (from, to, msg_id) in two maps under one mutex: a total and a
 * success count for sends, and a total and a running mean transit cost for receives. Saving reads
 * an earlier run's stored counters, merges them into the maps and writes the result through the
 * store's Replace, while loading reads and then deletes. Stored text is a compact JSON array of
 * [key, value] pairs, read with the packets' strict integer rules, and damaged text counts as
 * empty.
 */
#include "base/ipc/quality_monitor.h"

#include <nlohmann/json.hpp>

#include "base/ipc/packet.h"
#include "base/registry/registry_access.h"
#include "kits/jsonio/bounded_parse.h"
#include "platform/thread/mutex.h"

namespace ipc {
using nlohmann::json;

namespace {

const char kSendValue[] = "ipc_send_analysis";
const char kRecvValue[] = "ipc_recv_analysis";

// (a * x + b * y) / (a + b) without overflow; 0 when there is nothing to weigh.
uint64_t WeightedMean(uint64_t a, uint64_t x, uint64_t b, uint64_t y) {
  // The quotient truncates. Example: a=3, x=10, b=1, y=31 gives 61 / 4 = 15.
  const unsigned __int128 count = static_cast<unsigned __int128>(a) + b;
  if (count == 0) return 0;
  const unsigned __int128 sum = static_cast<unsigned __int128>(a) * x + static_cast<unsigned __int128>(b) * y;
  return static_cast<uint64_t>(sum / count);
}

json KeyJson(const IpcStatKey& k) { return json{{"from", k.from}, {"to", k.to}, {"msg_id", k.msg_id}}; }

IpcStatKey KeyFromJson(const json& j) {
  return {JsonToInt32(j.at("from"), "from"), JsonToInt32(j.at("to"), "to"), JsonToInt32(j.at("msg_id"), "msg_id")};
}

template <typename Map, typename Decode>
Map DecodePairs(const std::string& text, Decode decode) {
  const json all = jsonio::ParseBounded(text);
  // Both the whole value and each entry must be arrays; anything else throws type_error, which
  // readers treat as damage.
  if (!all.is_array()) throw json::type_error::create(302, "stored statistics must be an array", &all);
  Map map;
  for (const json& element : all) {
    if (!element.is_array()) throw json::type_error::create(302, "a statistics entry must be an array", &element);
    auto value = decode(element.at(1));
    map.emplace(KeyFromJson(element.at(0)), value);  // the first occurrence wins
  }
  return map;
}

// The stored counters, left in the store.
template <typename Map, typename Decode>
Map ReadStored(IpcStatStore* store, const char* name, Decode decode) {
  if (store == nullptr) return {};
  Map map;
  // Nothing stored is the usual case, not damage: it is not parsed, so no throw is logged.
  const std::string text = store->Read(name);
  // Compared before parsing, so a stored text equal to the sentinel reads as nothing.
  if (text != kNothingStored) {
    try {
      map = DecodePairs<Map>(text, decode);
    } catch (const json::exception&) {
      // Damage reads as no earlier counters; the next save overwrites it with the current ones.
      map.clear();
    }
  }
  return map;
}

template <typename Map, typename Decode>
Map LoadFrom(IpcStatStore* store, const char* name, Decode decode) {
  Map map = ReadStored<Map>(store, name, decode);
  // Deleted even when the stored text was damaged and discarded.
  if (store != nullptr) store->Delete(name);
  return map;
}

IpcSendStat SendFromJson(const json& j) {
  return {JsonToUint64(j.at("total"), "total"), JsonToUint64(j.at("success"), "success")};
}

IpcRecvStat RecvFromJson(const json& j) {
  // EncodeRecvStats stores avg_cost as a signed integer, so it is read as int64 and cast back.
  return {JsonToUint64(j.at("total"), "total"), static_cast<uint64_t>(JsonToInt64(j.at("avg_cost"), "avg_cost"))};
}

}  // namespace

uint64_t ReceiveCost(std::optional<uint64_t> send_time_us, uint64_t now_us) {
  // Example: sent at 500 with now at 800 gives 300; no send time, or 900 against 800, gives 0.
  if (!send_time_us || *send_time_us > now_us) return 0;
  return now_us - *send_time_us;
}

std::string EncodeSendStats(const IpcSendStats& stats) {
  json all = json::array();
  for (const auto& [key, value] : stats) {
    all.push_back(json::array({KeyJson(key), json{{"success", value.success}, {"total", value.total}}}));
  }
  return CompactJson(all);
}

std::string EncodeRecvStats(const IpcRecvStats& stats) {
  json all = json::array();
  for (const auto& [key, value] : stats) {
    all.push_back(json::array(
        {KeyJson(key), json{{"avg_cost", static_cast<int64_t>(value.avg_cost)}, {"total", value.total}}}));
  }
  return CompactJson(all);
}

IpcSendStats DecodeSendStats(const std::string& text) { return DecodePairs<IpcSendStats>(text, SendFromJson); }
IpcRecvStats DecodeRecvStats(const std::string& text) { return DecodePairs<IpcRecvStats>(text, RecvFromJson); }

void IpcQualityMonitor::CountSend(const IpcStatKey& key, bool accepted) {
  platform::MutexLock lock(mutex_);
  IpcSendStat& entry = send_[key];
  entry.total += 1;
  if (accepted) entry.success += 1;
}

void IpcQualityMonitor::CountRecv(const IpcStatKey& key, uint64_t cost_us) {
  platform::MutexLock lock(mutex_);
  IpcRecvStat& entry = recv_[key];
  // Folds the new cost in with weight 1 before total grows: total 2 at average 100 plus a cost of
  // 400 gives (400 + 200) / 3 = 200, and a new entry's average is the cost itself.
  entry.avg_cost = WeightedMean(1, cost_us, entry.total, entry.avg_cost);
  entry.total += 1;
}

IpcSendStats IpcQualityMonitor::LoadSendStats() {
  return LoadFrom<IpcSendStats>(store_.get(), kSendValue, SendFromJson);
}

IpcRecvStats IpcQualityMonitor::LoadRecvStats() {
  return LoadFrom<IpcRecvStats>(store_.get(), kRecvValue, RecvFromJson);
}

void IpcQualityMonitor::SaveSendStats() {
  if (!store_) return;
  // The lock is held across reading and writing the store, so counts arriving meanwhile wait
  // rather than slip in between the merge and the write.
  platform::MutexLock lock(mutex_);
  // Loaded (read and deleted) and written back: the delete is made with the write.
  for (const auto& [key, stored] : ReadStored<IpcSendStats>(store_.get(), kSendValue, SendFromJson)) {
    IpcSendStat& current = send_[key];
    current.total += stored.total;
    current.success += stored.success;
  }
  // After the merge, send_ holds the combined counters, and that is what is written.
  store_->Replace(kSendValue, EncodeSendStats(send_));
}

void IpcQualityMonitor::SaveRecvStats() {
  if (!store_) return;
  platform::MutexLock lock(mutex_);
  for (const auto& [key, stored] : ReadStored<IpcRecvStats>(store_.get(), kRecvValue, RecvFromJson)) {
    IpcRecvStat& current = recv_[key];
    // Weighted by counts: 2 receives at 100 and 6 stored at 300 give (200 + 1800) / 8 = 250.
    current.avg_cost = WeightedMean(current.total, current.avg_cost, stored.total, stored.avg_cost);
    current.total += stored.total;
  }
  store_->Replace(kRecvValue, EncodeRecvStats(recv_));
}

IpcSendStats IpcQualityMonitor::SendStats() const {
  platform::MutexLock lock(mutex_);
  return send_;
}

IpcRecvStats IpcQualityMonitor::RecvStats() const {
  platform::MutexLock lock(mutex_);
  return recv_;
}

// ---- the statistics store in the registry

namespace {

// The product key of HKCU (the product paths keep the same name).
constexpr char kProductKey[] = "SOFTWARE\\Quorvix\\Kestrim";

class RegistryStore : public IpcStatStore {
 public:
  std::string Read(const std::string& name) override {
    // The sentinel is the read default, so an absent value yields kNothingStored.
    return base::RegReadStringAsUser(base::Hive::kCurrentUser, kProductKey, name, kNothingStored);
  }
  void Write(const std::string& name, const std::string& text) override {
    base::RegWriteStringAsUser(base::Hive::kCurrentUser, kProductKey, name, text);
  }
  void Delete(const std::string& name) override { base::RegDeleteValueAsUser(kProductKey, {name}); }
  // One commit for both; when it fails the delete is made on its own, as if it had gone first.
  void Replace(const std::string& name, const std::string& text) override {
    base::RegWriteBatch batch(base::Hive::kCurrentUser);
    batch.DeleteValue(kProductKey, name);
    batch.WriteString(kProductKey, name, text);
    // After a failed commit the lone delete leaves no value under the name, as Replace's contract
    // states.
    if (!batch.Commit()) Delete(name);
  }
};

}  // namespace

std::shared_ptr<IpcStatStore> RegistryStatStore() { return std::make_shared<RegistryStore>(); }

}  // namespace ipc
