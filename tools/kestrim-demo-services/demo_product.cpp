#include "tools/kestrim-demo-services/demo_product.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "base/paths/product_paths.h"
#include "base/registry/product_values.h"
#include "base/registry/registry_access.h"
#include "installer/flow/uninstall_entry.h"
#include "platform/folders.h"

namespace demo {
namespace fs = std::filesystem;

namespace {

constexpr char kProductKey[] = "SOFTWARE\\Quorvix\\Kestrim";
constexpr char kClientKey[] = "SOFTWARE\\Quorvix\\Kestrim\\Kestrim";

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void WriteEntries(const fs::path& folder, const std::vector<testing_support::ArchiveEntry>& entries) {
  for (const auto& entry : entries) {
    const fs::path path = folder / entry.name;
    fs::create_directories(entry.folder ? path : path.parent_path());
    if (entry.folder) continue;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << entry.data;
    if (!out) throw std::runtime_error("cannot write " + path.string());
    fs::permissions(path, static_cast<fs::perms>(entry.perm));
  }
}

void WriteValue(base::Hive hive, const char* key, const char* name, const std::string& value) {
  if (!base::RegWriteStringAsUser(hive, key, name, value)) {
    throw std::runtime_error(std::string("cannot write the registry value ") + name);
  }
}

}  // namespace

std::vector<testing_support::ArchiveEntry> ClientComponent(const fs::path& bin, const std::string& version,
                                                           int setup_exit, bool leaves_open) {
  const std::string reg = ShellQuote((bin / "kestrim-reg").string());
  const std::string peer = ShellQuote((bin / "kestrim-ipc-peer").string());
  // Root starts it by its checked path: "$0" names it, and its folder is found from that.
  std::string setup = "#!/bin/sh\n# Demo product setup: puts its files in place and registers its version.\n"
                      "here=$(cd \"$(dirname \"$0\")\" && pwd)\n"
                      "printf '%s\\n' \"$*\" > \"$here/setup-arguments.txt\"\n";
  if (setup_exit != 0) {
    setup += "exit " + std::to_string(setup_exit) + "\n";
  } else {
    // The store client's folder is "<InstallPath>/Application/<version>" (the product key's
    // InstallPath, written by the installer before it runs this script).
    setup += "root=$(" + reg + " query 'HKLM\\SOFTWARE\\Quorvix\\Kestrim' InstallPath | "
             "sed -n 's/^ *InstallPath *REG_SZ *//p')\n"
             "[ -n \"$root\" ] || exit 4\n"
             "target=\"$root/Application/" + version + "\"\n"
             "mkdir -p \"$target/product\" || exit 4\n"
             "cp -R \"$here/.\" \"$target/\" || exit 4\n"
             // The launcher and the uninstaller are also in the client's install folder, where
             // the "kestrim" scheme and the uninstall entry name them.
             "cp \"$here/KestrimLauncher.exe\" \"$here/Uninstall.exe\" \"$root/Application/\" || exit 4\n"
             "printf 'Kestrim demo product " + version + "\\n' > \"$target/product/README.txt\"\n"
             + std::string(leaves_open ? "chmod 0666 \"$target/product/README.txt\" || exit 4\n" : "") +
             // Root gives its programs a fixed environment: the variable reaches it only under a
             // sandbox root; a real root run gates it by root's own folder.
             "gate=\"${KESTRIM_DEMO_SETUP_GATE:-}\"\n"
             "if [ -z \"$gate\" ] && [ -z \"${KESTRIM_SYSROOT:-}\" ] && [ -p " + std::string(kRootSetupGate) + "/fifo ]; then\n"
             "  gate=" + std::string(kRootSetupGate) + "\n"
             "fi\n"
             "if [ -n \"$gate\" ]; then\n"
             "  echo $$ > \"$gate/started.tmp\" && mv \"$gate/started.tmp\" \"$gate/started\"\n"
             "  read -r _ < \"$gate/fifo\"\n"
             "fi\n";
    for (const char* hive : {"HKLM", "HKCU"}) {
      setup += reg + " add '" + hive + "\\" + kClientKey + "' Version REG_SZ " + version + " >/dev/null || exit 4\n";
    }
    // Another writer's journal may hold the name for the moment of its commit: tried again
    // until it is gone.
    setup += "case \"$KESTRIM_DEMO_BREAK_HIVE\" in\n"
             "  HKLM) journal=\"${KESTRIM_SYSROOT:?}/var/lib/quorvix/registry/HKLM.db-journal\" ;;\n"
             "  HKCU) journal=\"${KESTRIM_SYSROOT:?}/home/.local/share/quorvix/registry/HKCU.db-journal\" ;;\n"
             "  *) journal= ;;\n"
             "esac\n"
             "if [ -n \"$journal\" ]; then\n"
             "  tries=0\n"
             "  until mkdir \"$journal\" 2>/dev/null || [ -d \"$journal\" ]; do\n"
             "    tries=$((tries + 1)); [ \"$tries\" -lt 1000 ] || exit 4; sleep 0.01\n"
             "  done\n"
             "fi\n";
    setup += "[ -z \"$gate\" ] || : > \"$gate/done\"\n"
             "exit 0\n";
  }
  const std::string store =
      "#!/bin/sh\n# Store stand-in: records how it was started and every IPC packet it receives.\n"
      "here=$(cd \"$(dirname \"$0\")\" && pwd)\n"
      "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done >> \"$here/store-launches.txt\"\n"
      "exec " + peer + " listen --as 10001 --timeout-ms 20000 >> \"$here/store-messages.txt\" 2>&1 </dev/null\n";
  // A complete client: the store, the client itself and the store's user-interface library.
  return {{"KestrimLauncher.exe", "#!/bin/sh\nexit 0\n", 0755, false, ""},
          {"Uninstall.exe", "#!/bin/sh\nexit 0\n", 0755, false, ""},
          {"Setup.exe", setup, 0755, false, ""},
          {"KestrimStore.exe", store, 0755, false, ""},
          {"Kestrim.exe", "#!/bin/sh\n# Client stand-in.\nexit 0\n", 0755, false, ""},
          {"store_ui_dll.dll", "Kestrim demo store user-interface library " + version + "\n", 0644, false, ""},
          {"resources", "", 0755, true, ""},
          {"resources/icon", "", 0755, true, ""},
          {"resources/icon/apk.ico", "demo icon", 0644, false, ""}};
}

std::vector<testing_support::ArchiveEntry> EngineComponent() {
  const std::string setup = "#!/bin/sh\n# Demo engine setup: says that it ran.\n"
                            "here=$(cd \"$(dirname \"$0\")\" && pwd)\n"
                            "printf '%s\\n' \"$*\" > \"$here/setup-ran.txt\"\n";
  return {{"Setup.exe", setup, 0755, false, ""}, {"engine.txt", "Kestrim demo engine\n", 0644, false, ""}};
}

bool ParseInstalledProduct(const std::string& name, InstalledProduct* product) {
  if (name == "installed") {
    *product = InstalledProduct::kInstalled;
  } else if (name == "reinstall") {
    *product = InstalledProduct::kNeedsReinstall;
  } else if (name == "pending") {
    *product = InstalledProduct::kPending;
  } else {
    return false;
  }
  return true;
}

nlohmann::json PreinstallProduct(const fs::path& root, InstalledProduct product, const fs::path& bin) {
  fs::create_directories(root);
  const fs::path sandbox = fs::canonical(root);
  // Every path and hive below is the installer's own, placed in that root.
  setenv("KESTRIM_SYSROOT", sandbox.c_str(), 1);
  base::ProductPaths& paths = base::ProductPaths::Instance();
  paths.Init("Kestrim");

  const bool reinstall = product == InstalledProduct::kNeedsReinstall;
  const std::string version = reinstall ? kReinstallVersion : kProductVersion;
  const fs::path install_dir = paths.InstallPath(false);
  const fs::path data_dir = platform::FolderPath(platform::Folder::kDataRootDefault);
  WriteValue(base::Hive::kLocalMachine, kProductKey, "InstallPath", install_dir.string());
  WriteValue(base::Hive::kLocalMachine, kProductKey, "KestrimData", data_dir.string());
  for (base::Hive hive : {base::Hive::kLocalMachine, base::Hive::kCurrentUser}) {
    WriteValue(hive, kProductKey, "Version", version);
    WriteValue(hive, kClientKey, "Version", version);
  }
  fs::create_directories(data_dir);

  std::vector<testing_support::ArchiveEntry> files = ClientComponent(bin, version, 0);
  const bool pending = product == InstalledProduct::kPending;
  nlohmann::json out = {{"root", sandbox.string()},
                        {"product", reinstall ? "reinstall" : pending ? "pending" : "installed"},
                        {"version", version}};
  if (reinstall) {
    // The store keeps its library aside while the product is not in normal mode.
    auto library = std::find_if(files.begin(), files.end(), [](const auto& f) { return f.name == "store_ui_dll.dll"; });
    const fs::path backup = paths.UserDataPath(base::UserDataFolder::kRoot, false) / "kestrim.bak";
    WriteEntries(backup.parent_path(), {{backup.filename().string(), library->data, 0644, false, ""}});
    files.erase(library);
    out["store_ui_backup"] = backup.string();
  }
  const fs::path client = paths.ComponentPath(base::ComponentKind::kKestrim, false);
  WriteEntries(client, files);
  std::vector<testing_support::ArchiveEntry> shared;
  std::copy_if(files.begin(), files.end(), std::back_inserter(shared),
               [](const auto& f) { return f.name == "KestrimLauncher.exe" || f.name == "Uninstall.exe"; });
  WriteEntries(paths.ComponentInstallDir(base::ComponentKind::kKestrim, false), shared);
  out["client_folder"] = client.string();
  // The complete product has its uninstall entry; a re-install writes it anew, so there it is
  // left out for the run to show. An interrupted install stopped before its registration: the
  // mark the install sets with its folders stands, and no uninstall entry was written.
  if (pending) {
    if (!base::RegWriteQwordAsUser(base::Hive::kLocalMachine, kProductKey, base::kRegistrationPendingValue, 1)) {
      throw std::runtime_error("cannot write the registry value RegistrationPending");
    }
    out["registration_pending"] = true;
  } else if (!reinstall) {
    installer::WriteUninstallEntry(version, false);
  }
  return out;
}

}  // namespace demo
