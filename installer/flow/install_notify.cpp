/*
 * Subscribes the front end to inbound IPC messages by registering lambdas in the IPC context's
 * handler and responder tables. Each lambda captures only a weak reference, so the registrations
 * never keep the front end alive.
 */
#include "installer/flow/install_notify.h"

#include <nlohmann/json.hpp>

#include "base/ipc/ipc_layer.h"
#include "base/ipc/message_ids.h"
#include "base/ipc/query.h"
#include "base/log/logger.h"
#include "installer/global_config.h"
#include "installer/flow/install_interface.h"

void IInstallNotify::InitIpc() {
  // weak_from_this is empty unless a shared_ptr already owns this object; in that case every
  // handler would read a message and then drop it.
  std::weak_ptr<IInstallNotify> self = weak_from_this();
  ipc::IpcContext& context = ipc::GetIpcContext();
  // The tables exist once the layer was started; without them there is nothing to subscribe to.
  if (!context.handlers || !context.responser) {
    base::WriteLogLine("ipc not started, no inbound messages");
    return;
  }
  context.handlers->Register(ipc::kMsgAppInstallState,
                             [self](ipc::IpcPacketPtr p) { return OnAppInstallStateMessage(self, p); });
  context.handlers->Register(ipc::kMsgInstallCtrl, [self](ipc::IpcPacketPtr p) { return OnInstallCtrlMessage(self, p); });
  // Only an install_action of 1 also answers the stop-download query.
  if (GetGlobalConfig().install_action == 1) {
    context.responser->Register(ipc::kQueryStopDownload, [self](const nlohmann::json& data) { return OnStopDownloadQuery(self, data); });
  }
  context.handlers->Register(ipc::kMsgInstallerParams,
                             [self](ipc::IpcPacketPtr p) { return OnInstallerParamsMessage(self, p); });
  context.handlers->Register(ipc::kMsgCheckEnvironmentResult,
                             [self](ipc::IpcPacketPtr p) { return OnCheckEnvironmentMessage(self, p); });
}
