// Message numbers ("msg_id") and query ids of the product family's IPC, the one home of each
// number. A message goes to one client type (see client_type.h); a query is a message
// kQueryMsgId whose body names a query id (see query.h).
//
// Constants only: safe from any thread.
#pragma once

#include <cstdint>

namespace ipc {

using MsgId = int32_t;
using QueryId = int32_t;

// Sent by the installer.
inline constexpr MsgId kMsgPseudoProtocol = 10003;  // to kAppStore: {"content": a "kestrim://" command}
inline constexpr MsgId kMsgSwitchMode = 10011;      // to kAppStore: {"show_tray", "show_main_window"}
inline constexpr MsgId kMsgInstallState = 80001;    // to kRuzidEzo: the app install-state record
inline constexpr MsgId kMsgInstallerState = 80005;  // to kRuzidEzo: the installer's own state, as a JSON text

// Received by the installer.
inline constexpr MsgId kMsgAppInstallState = 50001;         // the store's state of an app it installs
inline constexpr MsgId kMsgInstallCtrl = 50002;             // the caller's resume, pause, stop
inline constexpr MsgId kMsgInstallerParams = 50004;         // the caller's new install parameters
inline constexpr MsgId kMsgCheckEnvironmentResult = 50005;  // the store's environment-check result

// The message that carries a query.
inline constexpr MsgId kQueryMsgId = 9999;

// Query ids.
inline constexpr QueryId kQueryStoreState = 1;        // asked of kAppStore by the environment-check watcher
inline constexpr QueryId kQueryStopDownload = 50001;  // asked of kInstallerDownloader before a download
inline constexpr QueryId kQueryAiAssistant = 70001;   // asked of kREvUdaridazi by the re-install switch

}  // namespace ipc
