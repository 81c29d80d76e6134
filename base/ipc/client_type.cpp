#include "base/ipc/client_type.h"

#include <map>

std::string ClientTypeName(ipc::ClientType type) {
  static const std::map<ipc::ClientType, std::string> names = {
      {0, "UNKNOWN"},
      {10001, "AppStore"},
      {10002, "Emulator"},
      {10003, "Service"},
      {10004, "Update"},
      {10005, "Uninstall"},
      {10006, "Assistant"},
      {10007, "UNKNOWN"},
      {10008, "Installer"},
      {10009, "Launcher"},
      {10010, "VirtualFileSystem"},
      {10011, "InstallerDownloader"},
      {10013, "KelboxCrashNotifyHelper"},
      {10014, "KelboxHeadless"},
      {10015, "rEvUdaridazi"},
      {10016, "GameService"},
      {10017, "KestrimVm"},
      {10018, "rUvOvoDavavu"},
      {10019, "KestrimSetup"},
      {20001, "RuzidEzo"},
      {20002, "RerarIvuduvovu"},
      {30001, "VavarovevEza"},
      {40001, "LowaAppstore"},
      {50001, "PendraSdk"},
      {60001, "LumvexSdk"},
      {70001, "Rerevu"},
  };
  auto it = names.find(type);
  return it == names.end() ? "UNKNOWN" : it->second;
}
