/*
 * Persists a continue-install task and the autostart entries that relaunch the installer.
 * SaveContinueInstallTaskInfo writes the task as JSON in a folder made through RootFolder under
 * the data root. SetInstallerAutoStart registers the launcher both in the Run registry value and
 * in a desktop autostart entry. TryGetContinueInstallTaskInfo reads the task back only from a file
 * this user owns, and RemoveContinueInstallTask undoes all three. Each step reports
 * "auto_continue_install" with action 2 for save, 3 for read, or 1 for removal.
 */
#include "installer/auto_continue_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/ipc/packet.h"
#include "base/log/logger.h"
#include "base/paths/product_paths.h"
#include "base/process/command_line.h"
#include "base/registry/registry_access.h"
#include "base/system/module.h"
#include "platform/file/replace_file.h"
#include "platform/file/root_tree.h"
#include "platform/file/user_space.h"
#include "platform/folders.h"
#include "kits/jsonio/json_number.h"
#include "platform/identity.h"
#include "report/reporter.h"
#include "kits/jsonio/bounded_parse.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr char kTaskFolder[] = "continue_install_task";
constexpr char kTaskFile[] = "task.json";

// The task file is our own, written by an earlier run, but a user may edit it: a count or time
// that does not fit is refused (the task is then not used); a fraction is cut and true/false read
// as 1/0, as the task file has always been read.
constexpr jsonio::NumberPolicy kTaskNumber{jsonio::Fractions::kTruncate, jsonio::Overflow::kRefuse,
                                           jsonio::Booleans::kAsZeroOrOne};

// The file's content when it is a regular file of this process's user, not writable by others
// and at most kMaxTaskFileBytes long.
std::optional<std::string> ReadOwnFile(const fs::path& path) {
  // The ownership, mode and size checks use fstat on the open descriptor, so they describe the
  // same file that ReadAll then reads.
  const platform::UniqueFd fd = platform::OpenUserSpaceFile(path, O_RDONLY);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return std::nullopt;
  if (st.st_uid != geteuid() || (st.st_mode & S_IWOTH) != 0) {
    base::WriteLogLine("task file not trusted, ignored: {}", path.string());
    return std::nullopt;
  }
  // A negative size or one above kMaxTaskFileBytes refuses the file, and ReadAll is still capped
  // at the same bound in case the file grows after fstat.
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kMaxTaskFileBytes) {
    base::WriteLogLine("task file too large, ignored: {}", path.string());
    return std::nullopt;
  }
  return platform::ReadAll(fd.get(), kMaxTaskFileBytes);
}

bool DirectoryExists(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::map<std::string, std::string> AutoStartOptions() {
  // The same options feed both the registry command line and the autostart entry's Exec line, so
  // both launch the launcher with the same arguments, including "from" set to 9.
  return {{"auto-continue-install", "1"}, {"from", "9"}, {"launch-proc-name", "KestrimInstaller.exe"}};
}

fs::path LauncherPath() {
  return base::ProductPaths::Instance().ComponentInstallDir(base::ComponentKind::kKestrim, true) /
         "KestrimLauncher.exe";
}

// One argument of an Exec line: quoted, with the characters the desktop-entry rules reserve
// escaped, then escaped once more as a string value.
std::string ExecArgument(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    // For a$b\c the first pass gives "a\$b\\c" and the second pass doubles every backslash, giving
    // "a\\$b\\\\c"; a % becomes %% only in the second pass.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

}  // namespace

void to_json(json& j, const ContinueInstallTaskInfo& task) {
  j = json::object();
  j["count"] = task.count;
  j["display_name"] = task.display_name;
  j["installer_param"] = task.installer_param;
  j["timestamp"] = task.timestamp;
}

void from_json(const json& j, ContinueInstallTaskInfo& task) {
  // count must fit int32_t and timestamp must fit uint32_t, and both text members must be JSON
  // strings; otherwise the call throws and the reader drops the task.
  task.count = jsonio::IntegerOrThrow<int32_t>(j.at("count"), kTaskNumber, "count");
  task.display_name = j.at("display_name").get<std::string>();
  task.installer_param = j.at("installer_param").get<std::string>();
  task.timestamp = jsonio::IntegerOrThrow<uint32_t>(j.at("timestamp"), kTaskNumber, "timestamp");
}

fs::path ContinueInstallTaskPath() {
  return base::ProductPaths::Instance().DataRoot() / kTaskFolder / kTaskFile;
}

void SaveContinueInstallTaskInfo(const ContinueInstallTaskInfo& task) {
  // A task with a count of 3 or more is not written, yet the event still goes out with action 2
  // and result 1.
  if (task.count > 2) {
    base::WriteLogLine("save continue install task limit! {} {}", task.count, 3);
    ReportAutoContinueInstall(2, 1, task.installer_param, task.count, 0);
    return;
  }
  const fs::path root = base::ProductPaths::Instance().DataRoot();
  if (!DirectoryExists(root)) {
    base::WriteLogLine("data dir not exist");
    ReportAutoContinueInstall(2, 2, task.installer_param, task.count, 0);
    return;
  }
  const fs::path folder = root / kTaskFolder;
  const fs::path path = folder / kTaskFile;
  std::string text;
  try {
    // If serialising throws, any earlier task file stays as it was and no event is reported.
    text = ipc::CompactJson(json(task));
  } catch (const json::exception&) {
    base::WriteLogLine("file save fail {}", path.string());
    return;
  }
  // The task decides what a later run of root installs: its folder is made, and written, only
  // in a tree nobody else can change.
  const platform::RootFolder task_folder = platform::RootFolder::Make(folder, 0755);
  // A refused folder logs its reason first and then the shared "file save fail" line;
  // ReplaceFileAt writes relative to the held folder's descriptor, and any nonzero result counts
  // as failure.
  if (!task_folder) base::WriteLogLine("folder {} refused: {}", folder.string(), task_folder.why());
  if (!task_folder || platform::ReplaceFileAt(task_folder.fd(), kTaskFile, text, {.mode = 0644}) != 0) {
    base::WriteLogLine("file save fail {}", path.string());
    return;
  }
  base::WriteLogLine("save task info {}", path.string());
  ReportAutoContinueInstall(2, 1, task.installer_param, task.count, 0);
}

void SetInstallerAutoStart() {
  const fs::path launcher = LauncherPath();
  const auto options = AutoStartOptions();
  // The registry value is the quoted launcher path followed by the options as BuildCommandLine
  // renders them.
  const std::string value = "\"" + launcher.string() + "\" " + base::BuildCommandLine(options);
  base::RegWriteStringAsUser(platform::registry::Hive::kCurrentUser, kRunKey, kRunValueName, value);

  // The session starts what the autostart folder names; the entry runs the same command.
  const std::string launcher_text = launcher.string();
  // A line break would end the Exec line and start a new key, so no entry is written in that case;
  // the registry value above has already been stored.
  if (launcher_text.find_first_of("\n\r") != std::string::npos) return;
  std::string exec = ExecArgument(launcher_text);
  for (const auto& arg : base::BuildArgv(options)) exec += " " + ExecArgument(arg);
  const std::string entry =
      "[Desktop Entry]\nType=Application\nName=KestrimInstaller\nExec=" + exec + "\nNoDisplay=true\n"
      "X-GNOME-Autostart-enabled=true\n";
  const fs::path folder = platform::FolderPath(platform::Folder::kAutostart);
  if (platform::ReplaceFile(folder / kAutostartEntryName, entry, 0644, true) != 0) {
    base::WriteLogLine("autostart entry save fail {}", (folder / kAutostartEntryName).string());
  }
}

std::optional<ContinueInstallTaskInfo> TryGetContinueInstallTaskInfo() {
  const fs::path root = base::ProductPaths::Instance().DataRoot();
  // A missing data root, an unreadable or untrusted file, or malformed JSON all give nothing; only
  // a parsed task reports action 3 with result 1.
  if (!DirectoryExists(root)) return std::nullopt;
  const std::optional<std::string> text = ReadOwnFile(root / kTaskFolder / kTaskFile);
  if (!text) return std::nullopt;
  ContinueInstallTaskInfo task;
  try {
    task = jsonio::ParseBounded(*text).get<ContinueInstallTaskInfo>();
  } catch (const json::exception& e) {
    base::WriteLogLine("try get task info. parse json failed e:{}", e.what());
    return std::nullopt;
  }
  ReportAutoContinueInstall(3, 1, task.installer_param, task.count, 0);
  return task;
}

void RemoveContinueInstallTask(const std::string& installer_param, int32_t count, int32_t extra_code) {
  // The registry value and the autostart entry are removed before the data-root check, so they go
  // even when the task file cannot be reached.
  base::RegDeleteValueAsUser(kRunKey, {kRunValueName});
  platform::RemoveEntry(platform::FolderPath(platform::Folder::kAutostart) / kAutostartEntryName);
  const fs::path root = base::ProductPaths::Instance().DataRoot();
  if (!DirectoryExists(root)) {
    base::WriteLogLine("data dir not exist");
    return;
  }
  const fs::path path = root / kTaskFolder / kTaskFile;
  // The code from RemoveEntry is logged and sent unchanged as the event's result.
  const int code = platform::RemoveEntry(path);
  base::WriteLogLine("remove continue install task file. path {} code {}", path.string(), code);
  ReportAutoContinueInstall(1, code, installer_param, count, extra_code);
}

void ReportAutoContinueInstall(int32_t action, int32_t result, const std::string& installer_param, int32_t count,
                               int32_t extra_code) {
  std::string package;
  // A parameter that is not JSON or has no string "app_id" leaves pkgname empty, and the event is
  // still sent.
  try {
    package = jsonio::ParseBounded(installer_param).at("app_id").get<std::string>();
  } catch (const json::exception& e) {
    base::WriteLogLine("auto continue install. report. parse json failed e:{}", e.what());
  }
  // proc_name is the module's file name without its extension, so "KestrimInstaller.exe" gives
  // "KestrimInstaller".
  kestrim_report::Reporter::Instance().Report(
      "auto_continue_install", {{"action", std::to_string(action)},
                                {"result", std::to_string(result)},
                                {"proc_name", std::filesystem::path(base::GetModuleFileNameOnly()).stem().string()},
                                {"from_source", installer_param},
                                {"count", std::to_string(count)},
                                {"pkgname", package},
                                {"extra_code", std::to_string(extra_code)}});
}
