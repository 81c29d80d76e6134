// Inbound IPC of the front end: the records the store and the calling product send to the
// installer, their readers, and the handlers that IInstallNotify::InitIpc registers
// (install_notify.cpp).
//
// Every handler reaches the front end through a weak reference: a message that arrives after
// the front end is gone is read and dropped. Numbers are range-checked; a floating value is
// truncated first, and a value outside the field's type is a reading error, never a wrap.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/ipc/message_ids.h"
#include "base/ipc/packet.h"
#include "installer/flow/install_notify.h"

// Message 50005: 1 running (heartbeat), 2 cancelled by the user, 3 passed, 4 failed.
struct CheckEnvironmentResultMessage {
  int32_t result = 0;
  std::optional<std::string> msg;
};

struct QueryStopDownload {
  std::optional<uint64_t> channel_id;
};

// Readers: throw nlohmann::json::exception (missing key, wrong type, number out of range).
void from_json(const nlohmann::json& j, InstallerAppInstallState& state);
void from_json(const nlohmann::json& j, InstallCtrl& ctrl);
void from_json(const nlohmann::json& j, InstallerParams& params);
void from_json(const nlohmann::json& j, CheckEnvironmentResultMessage& message);
void from_json(const nlohmann::json& j, QueryStopDownload& query);

// Steady-clock nanoseconds of the store's last environment-check heartbeat; 0 before the first.
std::atomic<int64_t>& CheckEnvHeartbeat();

// The handlers as registered; public for tests. Each returns true when the record was read
// and handed on.
bool OnAppInstallStateMessage(const std::weak_ptr<IInstallNotify>& front_end, const ipc::IpcPacketPtr& packet);
bool OnInstallCtrlMessage(const std::weak_ptr<IInstallNotify>& front_end, const ipc::IpcPacketPtr& packet);
bool OnInstallerParamsMessage(const std::weak_ptr<IInstallNotify>& front_end, const ipc::IpcPacketPtr& packet);
bool OnCheckEnvironmentMessage(const std::weak_ptr<IInstallNotify>& front_end, const ipc::IpcPacketPtr& packet);
// Stops the download when the query names this installer's channel; always answers null.
nlohmann::json OnStopDownloadQuery(const std::weak_ptr<IInstallNotify>& front_end, const nlohmann::json& data);
