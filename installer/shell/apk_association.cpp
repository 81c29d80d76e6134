/*
 * Registers ".apk" handling in two places: per hive, registry values under Software\Classes (the
 * extension's ProgID, the ProgID's icon and two open verbs sharing one command) and a hidden
 * desktop entry for the package MIME type, made that hive's default. RegisterApkAssociation drives
 * both and folds every step into one result.
 */
#include "installer/shell/apk_association.h"

#include <fmt/format.h>

#include <map>

#include "base/paths/product_paths.h"
#include "base/process/command_line.h"
#include "base/registry/product_values.h"
#include "installer/shell/desktop_files.h"
#include "platform/desktop/desktop_entry.h"

namespace installer::shell {
namespace {

constexpr const char* kStoreExe = "KestrimStore.exe";

bool WriteHandlerEntry(base::Hive hive, const std::filesystem::path& icon) {
  // A refused launcher is logged by EntryProgramPasses and skipped with true, so it does not make
  // the association's result false.
  if (!EntryProgramPasses(LauncherPath(), kApkHandlerId)) return true;
  platform::desktop::DesktopEntry entry;
  entry.name = "澄岚软件坊";
  entry.exec = {LauncherPath().string(), "--from", "13", "--launch-proc-name", kStoreExe, "--local-install"};
  entry.field_code = "%f";
  entry.icon = icon.string();
  entry.mime_types = {kApkMimeType};
  entry.no_display = true;
  if (!platform::desktop::WriteDesktopEntry(ApplicationsFolder(hive) / kApkHandlerId, entry, 0644)) return false;
  // The entry becomes the default only once it is written; a failed write returns before
  // mimeapps.list is touched.
  return MakeDefaultHandler(hive, kApkMimeType, kApkHandlerId);
}

}  // namespace

bool SetApkProgId(base::Hive hive, std::string_view prog_id, bool* changed) {
  constexpr std::string_view kKey = "Software\\Classes\\.apk";
  if (base::RegReadStringAsUser(hive, kKey, "", "DEFAULT_VALUE") == prog_id) return true;
  const bool ok = base::RegWriteStringAsUser(hive, kKey, "", prog_id);
  // Set even when the write fails, since a write was attempted.
  if (changed != nullptr) *changed = true;
  return ok;
}

std::string BuildApkOpenCommand() {
  // std::map orders the options by key, so they come out as from, launch-proc-name, local-install.
  const std::map<std::string, std::string> options{
      {"from", "13"}, {"launch-proc-name", kStoreExe}, {"local-install", "%1"}};
  return fmt::format("{} {}", LauncherPath().string(), base::BuildCommandLine(options));
}

bool RegisterApkAssociation() {
  const int32_t client_type = base::GetClientType();
  // Any other client type returns before any write.
  if (client_type != 0 && client_type != 2) return false;

  constexpr base::Hive kHives[] = {base::Hive::kCurrentUser, base::Hive::kLocalMachine};
  bool changed = false;
  bool ok = true;
  // The write comes first in `X && ok`, so every hive is written even after an earlier failure;
  // `ok` only remembers that one failed.
  for (base::Hive hive : kHives) ok = SetApkProgId(hive, kApkProgId, &changed) && ok;

  const std::filesystem::path icon =
      base::ProductPaths::Instance().ComponentPath(base::ComponentKind::kKestrim, true) / "apk.ico";
  for (base::Hive hive : kHives) {
    ok = base::RegWriteStringAsUser(hive, "Software\\Classes\\Kestrim.apk\\DefaultIcon", "", icon.string()) && ok;
  }
  const std::string command = BuildApkOpenCommand();
  for (base::Hive hive : kHives) {
    ok = base::RegWriteStringAsUser(hive, "Software\\Classes\\Kestrim.apk\\shell\\open\\command", "", command) && ok;
  }
  for (base::Hive hive : kHives) {
    ok = base::RegWriteStringAsUser(hive, "Software\\Classes\\Kestrim.apk\\shell\\使用澄岚软件坊打开\\command", "",
                                    command) &&
         ok;
  }
  for (base::Hive hive : kHives) ok = WriteHandlerEntry(hive, icon) && ok;
  // The Windows build tells the shell when the ProgID changed; desktops watch mimeapps.list
  // themselves, so `changed` needs no further step here.
  return ok;
}

}  // namespace installer::shell
