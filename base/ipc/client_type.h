// Client types of the product family: every process has one, and its name names the channel it
// receives on. A type named "UNKNOWN" (0, 10007 and every number outside the table) has no
// channel. This header is the one home of the numbers and of their names; everything that
// sends, receives or probes names a type through these constants.
//
// Constants only: safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ipc {

using ClientType = int32_t;

inline constexpr ClientType kUnknownClient = 0;
inline constexpr ClientType kAppStore = 10001;
inline constexpr ClientType kEmulator = 10002;
inline constexpr ClientType kService = 10003;
inline constexpr ClientType kUpdate = 10004;
inline constexpr ClientType kUninstall = 10005;
inline constexpr ClientType kAssistant = 10006;
inline constexpr ClientType kInstaller = 10008;
inline constexpr ClientType kLauncher = 10009;
inline constexpr ClientType kVirtualFileSystem = 10010;
inline constexpr ClientType kInstallerDownloader = 10011;
inline constexpr ClientType kKelboxCrashNotifyHelper = 10013;
inline constexpr ClientType kKelboxHeadless = 10014;
inline constexpr ClientType kREvUdaridazi = 10015;  // the AI assistant
inline constexpr ClientType kGameService = 10016;
inline constexpr ClientType kKestrimVm = 10017;
inline constexpr ClientType kRUvOvoDavavu = 10018;
inline constexpr ClientType kKestrimSetup = 10019;
inline constexpr ClientType kRuzidEzo = 20001;  // the calling product's SDK
inline constexpr ClientType kRerarIvuduvovu = 20002;
inline constexpr ClientType kVavarovevEza = 30001;
inline constexpr ClientType kLowaAppstore = 40001;
inline constexpr ClientType kPendraSdk = 50001;
inline constexpr ClientType kLumvexSdk = 60001;
inline constexpr ClientType kRerevu = 70001;

struct ClientTypeEntry {
  ClientType type;
  std::string_view name;
};

// The table of names, ascending by number (there is no 10012).
inline constexpr std::array<ClientTypeEntry, 26> kClientTypes{{
    {kUnknownClient, "UNKNOWN"},
    {kAppStore, "AppStore"},
    {kEmulator, "Emulator"},
    {kService, "Service"},
    {kUpdate, "Update"},
    {kUninstall, "Uninstall"},
    {kAssistant, "Assistant"},
    {10007, "UNKNOWN"},
    {kInstaller, "Installer"},
    {kLauncher, "Launcher"},
    {kVirtualFileSystem, "VirtualFileSystem"},
    {kInstallerDownloader, "InstallerDownloader"},
    {kKelboxCrashNotifyHelper, "KelboxCrashNotifyHelper"},
    {kKelboxHeadless, "KelboxHeadless"},
    {kREvUdaridazi, "rEvUdaridazi"},
    {kGameService, "GameService"},
    {kKestrimVm, "KestrimVm"},
    {kRUvOvoDavavu, "rUvOvoDavavu"},
    {kKestrimSetup, "KestrimSetup"},
    {kRuzidEzo, "RuzidEzo"},
    {kRerarIvuduvovu, "RerarIvuduvovu"},
    {kVavarovevEza, "VavarovevEza"},
    {kLowaAppstore, "LowaAppstore"},
    {kPendraSdk, "PendraSdk"},
    {kLumvexSdk, "LumvexSdk"},
    {kRerevu, "Rerevu"},
}};

}  // namespace ipc

// The type's name, "UNKNOWN" for numbers outside the table.
std::string ClientTypeName(ipc::ClientType type);
