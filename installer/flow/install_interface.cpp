/*
 * Reads the JSON payloads of inbound IPC messages into install records and hands each record to
 * the front end. Every packet handler goes through ReadRecord, which turns any exception into a
 * logged line and an empty result, so the handler returns false. A record that is read while the
 * front end is already gone is dropped, but the handler still returns true. Numbers are read under
 * kPeerNumber. Environment-check results also refresh a process-wide heartbeat that is shared
 * through CheckEnvHeartbeat.
 */
#include "installer/flow/install_interface.h"

#include <chrono>

#include "base/ipc/ipc_layer.h"
#include "base/ipc/query.h"
#include "base/log/logger.h"
#include "installer/global_config.h"
#include "kits/jsonio/json_number.h"
#include "platform/clock.h"

using nlohmann::json;

namespace {

// Messages from the calling product over IPC: a value that does not fit its field is refused
// (the message is dropped) instead of being changed into another state or code; a fraction is
// cut, as these fields have always been read; true/false are not numbers here.
constexpr jsonio::NumberPolicy kPeerNumber{jsonio::Fractions::kTruncate, jsonio::Overflow::kRefuse,
                                           jsonio::Booleans::kRefuse};

template <typename T>
std::optional<T> OptionalNumber(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  return jsonio::IntegerOrThrow<T>(*it, kPeerNumber, key);
}

std::optional<std::string> OptionalString(const json& j, const char* key) {
  // A present value that is not a string makes get throw nlohmann's type_error rather than
  // yielding nullopt.
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  return it->get<std::string>();
}

void RequireObject(const json& j) {
  // Raising nlohmann's own type_error (id 302) means that a non-object payload fails as a
  // json::exception, the same kind as the other reading errors.
  if (!j.is_object()) {
    throw json::type_error::create(302, std::string("type must be object, but is ") + j.type_name(), &j);
  }
}

// Reads the packet's data as T; logs the reading error with the record's name.
template <typename T>
std::optional<T> ReadRecord(const ipc::IpcPacketPtr& packet, const char* name) {
  // std::exception is caught, so both a null packet and every JSON reading error end as nullopt.
  try {
    if (!packet) throw std::invalid_argument("no packet");
    T record = packet->data.get<T>();
    return record;
  } catch (const std::exception& e) {
    base::WriteLogLine("Json parse error, please check {}, {}", name, e.what());
    return std::nullopt;
  }
}

}  // namespace

// The six strings and is_installing_engine are required. app_type falls back to 0 and engine_name
// to an empty string, and the reader always clears error_code.
void from_json(const json& j, InstallerAppInstallState& s) {
  RequireObject(j);
  s.app_id = j.at("app_id").get<std::string>();
  s.state = j.at("state").get<std::string>();
  s.progress = j.at("progress").get<std::string>();
  s.completed_size = j.at("completed_size").get<std::string>();
  s.total_size = j.at("total_size").get<std::string>();
  s.download_speed = j.at("download_speed").get<std::string>();
  s.is_installing_engine = j.at("is_installing_engine").get<bool>();
  s.app_type = OptionalNumber<int32_t>(j, "app_type").value_or(0);
  s.engine_name = OptionalString(j, "engine_name").value_or("");
  s.error_code.reset();
}

void from_json(const json& j, InstallCtrl& c) {
  RequireObject(j);
  // Under kPeerNumber a code of 3000000000 exceeds int32's 2147483647 and is refused, so the
  // message is dropped instead of wrapping to a negative control.
  c.code = jsonio::IntegerOrThrow<int32_t>(j.at("code"), kPeerNumber, "code");
  c.app_id = OptionalString(j, "app_id");
  c.source = OptionalString(j, "source");
}

void from_json(const json& j, InstallerParams& p) {
  RequireObject(j);
  p.app_id = j.at("app_id").get<std::string>();
  p.pseudo_protocol = j.at("pseudo_protocol").get<std::string>();
  // show is cleared before it is read, so a reused record never keeps an earlier value when the
  // key is absent.
  p.show.reset();
  if (auto it = j.find("show"); it != j.end()) p.show = it->get<bool>();
}

void from_json(const json& j, CheckEnvironmentResultMessage& m) {
  RequireObject(j);
  m.result = jsonio::IntegerOrThrow<int32_t>(j.at("result"), kPeerNumber, "result");
  m.msg = OptionalString(j, "msg");
}

void from_json(const json& j, QueryStopDownload& q) {
  // A non-object payload reads as carrying no channel id, not as an error. A negative channel_id
  // does not fit uint64_t and throws.
  q.channel_id.reset();
  if (!j.is_object()) return;  // counts as carrying no channel id
  q.channel_id = OptionalNumber<uint64_t>(j, "channel_id");
}

std::atomic<int64_t>& CheckEnvHeartbeat() {
  // The function-local static is initialised once and is shared by every caller; 0 means no
  // heartbeat has arrived yet.
  static std::atomic<int64_t> heartbeat{0};
  return heartbeat;
}

bool OnAppInstallStateMessage(const std::weak_ptr<IInstallNotify>& front_end, const ipc::IpcPacketPtr& packet) {
  auto state = ReadRecord<InstallerAppInstallState>(packet, "InstallerAppInstallState");
  if (!state) return false;
  // A front end that is gone makes lock return null; the state is discarded and the handler still
  // reports success.
  if (auto notify = front_end.lock()) notify->PostAppInstallCtrl(*state);
  return true;
}

bool OnInstallCtrlMessage(const std::weak_ptr<IInstallNotify>& front_end, const ipc::IpcPacketPtr& packet) {
  auto ctrl = ReadRecord<InstallCtrl>(packet, "InstallCtrl");
  if (!ctrl) return false;
  if (auto notify = front_end.lock()) notify->OnUserInstallCtrl(*ctrl);
  return true;
}

bool OnInstallerParamsMessage(const std::weak_ptr<IInstallNotify>& front_end, const ipc::IpcPacketPtr& packet) {
  // The raw payload is logged before it is read, so a payload that the reader refuses is still
  // visible in the log.
  if (packet) base::WriteLogLine("InstallParamsChange: {}", ipc::CompactJson(packet->data));
  auto params = ReadRecord<InstallerParams>(packet, "InstallerParams");
  if (!params) return false;
  if (auto notify = front_end.lock()) notify->OnInstallerParams(*params);
  return true;
}

bool OnCheckEnvironmentMessage(const std::weak_ptr<IInstallNotify>& front_end, const ipc::IpcPacketPtr& packet) {
  if (packet) base::WriteLogLine("check envrionment: {}", ipc::CompactJson(packet->data));
  auto message = ReadRecord<CheckEnvironmentResultMessage>(packet, "CheckEnvironmentResultMessage");
  if (!message) return false;
  InstallNotice notice;
  // Result 1 only refreshes the heartbeat and posts nothing. Results 2 to 4 become notices, and
  // only a failure carries msg. Any other value is ignored.
  switch (message->result) {
    case 1:
      CheckEnvHeartbeat().store(platform::SteadyNowNs());
      return true;
    case 2:
      notice.code = kNoticeEnvCheckCanceled;
      break;
    case 3:
      notice.code = kNoticeEnvCheckPassed;
      break;
    case 4:
      notice.code = kNoticeEnvCheckFailed;
      notice.message = message->msg;
      break;
    default:
      return true;
  }
  if (auto notify = front_end.lock()) notify->PostInstallCtrl(notice);
  return true;
}

json OnStopDownloadQuery(const std::weak_ptr<IInstallNotify>& front_end, const json& data) {
  QueryStopDownload query;
  // A reading error, such as a channel_id of -1, is swallowed and the query answers null like
  // every other path.
  try {
    query = data.get<QueryStopDownload>();
  } catch (const json::exception&) {
    return nullptr;  // a channel id that is not a fitting number changes nothing
  }
  GlobalConfig& config = GetGlobalConfig();
  if (query.channel_id == config.install_config.channel_id) {
    InstallCtrl stop;
    // The stop is built from the global config rather than the query, so a missing app id becomes
    // an empty string.
    stop.code = kCtrlStop;
    stop.app_id = config.install_config.app_id.value_or("");
    stop.source = config.sdk_product;
    if (auto notify = front_end.lock()) notify->OnUserInstallCtrl(stop);
  }
  return nullptr;
}
