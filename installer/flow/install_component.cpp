// The install stage's steps for one component, shared by the flows: the archive plugin written
// out, the archive extracted from the descriptor the run checked, the files that must land, and
// the component's "Setup.exe" run from the root-only tree.
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include "base/install/install_flags.h"
#include "base/log/logger.h"
#include "base/process/command_line.h"
#include "base/process/launch.h"
#include "installer/flow/install_impl.h"
#include "installer/global_config.h"
#include "kits/archive/bit7z.h"
#include "platform/process/launch.h"

namespace fs = std::filesystem;

namespace {

bool PathPresent(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

std::string LastElement(const std::string& path) {
  const auto cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

fs::path InstallImpl::ExtractionFolder(const data::Component& component) {
  return GetGlobalConfig().data_dir / "Component" / component.name;
}

bool InstallImpl::WaitForFileLanded(const std::vector<fs::path>& paths) {
  auto first_missing = [&]() -> const fs::path* {
    for (const auto& path : paths) {
      if (!PathPresent(path)) return &path;
    }
    return nullptr;
  };
  for (int round = 0; round < 5; ++round) {
    if (!first_missing()) return true;
    StageSleep(std::chrono::seconds(1));
  }
  const fs::path* missing = first_missing();
  if (!missing) return true;
  GlobalConfig& config = GetGlobalConfig();
  config.RecordResult(kInstFileNotLanded, {.error_message = LastElement(missing->string())});
  base::WriteLogLine("file not found, {}", missing->string());
  return false;
}

bool InstallImpl::ReleaseUnzipTool() {
  const int code = unzip_tool_.Release(unzip_tool_path_);
  if (code != 0) {
    base::WriteLogLine("ReleaseRC false, file path: {}, native code: {}", unzip_tool_path_.string(), code);
    GlobalConfig& config = GetGlobalConfig();
    config.RecordResult(kInstUnzipToolNotWritten, {.detail_code_0 = code, .error_message = unzip_tool_path_.string()});
    return false;
  }
  // A plugin in memory has no file to land.
  return unzip_tool_.in_memory() || WaitForFileLanded({unzip_tool_path_});
}

bool InstallImpl::UnzipComponent(const data::Component& component, const fs::path& folder) {
  GlobalConfig& config = GetGlobalConfig();
  const fs::path archive = config.component_dir.Get() / (component.name + ".7z");
  // The folder's parent passes before anything below it is removed or made.
  if (!MakeRootFolder(folder.parent_path(), kInstExtractFailed)) return false;
  platform::UniqueFd archive_fd;
  if (auto checked = checked_archives_.find(component.name); checked != checked_archives_.end()) {
    archive_fd = std::move(checked->second);
    checked_archives_.erase(checked);
  } else {
    archive_fd = OpenArchive(component);
  }
  if (!archive_fd) {
    const int error = errno;
    config.RecordResult(kInstExtractFailed, {.detail_code_0 = error});
    base::WriteLogLine("extract file fail, error code: {}, error message: cannot open archive {}: {}", error,
                       archive.string(), std::strerror(error));
    StepEnded();
    return false;
  }
  // A failed try followed by a good one leaves no error behind.
  const auto code_before = static_cast<InstErrorCode>(config.error_code.load());
  const int32_t detail_before = config.detail_code_0;
  StepUnderWay step(*this, fmt::format("extracting {} into {}", archive.string(), folder.string()),
                    fmt::format("what it extracted so far in {}", folder.string()));
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (!MakeRootFolder(folder, kInstExtractFailed)) return false;
    if (before_extraction_) before_extraction_(attempt);
    try {
      const std::unique_ptr<bit7z::Bit7zLibrary> library = unzip_tool_.Load(unzip_tool_path_);
      bit7z::BitExtractor extractor(*library);
      extractor.Extract(archive_fd.get(), folder.string());
      config.RecordResult(code_before, {.detail_code_0 = detail_before});
      return StepEnded();
    } catch (const bit7z::BitException& e) {
      config.RecordResult(kInstExtractFailed, {.detail_code_0 = e.nativeCode()});
      base::WriteLogLine("extract file fail, error code: {}, error message: {}", e.nativeCode(), e.what());
    }
  }
  StepEnded();
  return false;
}

bool InstallImpl::CheckIntegrity(const data::Component& component, const fs::path& folder) {
  if (component.type != ComponentType::kClient) return true;
  return WaitForFileLanded({folder / "KestrimLauncher.exe", folder / "Uninstall.exe", folder / "resources/icon/apk.ico"});
}

bool InstallImpl::ExecuteSetup(const data::Component& component, const fs::path& folder) {
  GlobalConfig& config = GetGlobalConfig();
  std::map<std::string, std::string> options{
      {"install", "1"}, {"no-create-desktop-link", "1"}, {"no-create-start-menu-link", "1"}};
  if (config.install_config.auto_start_market.value_or(1) == 0) options["no-create-service"] = "";
  if (component.type == ComponentType::kClient && base::HasFlag(config.flags, base::kFlagRelateEngine)) options["install-engine"] = "1";
  const fs::path setup = folder / "Setup.exe";
  base::WriteLogLine("{} {}", setup.string(), base::BuildCommandLine(options));
  // The component's program is run directly (never handed to a file opener), and only from the
  // tree root can vouch for: one another user could have swapped in is not run, as if missing.
  // It is waited for without limit.
  platform::process::LaunchOptions launch;
  launch.args = base::BuildArgv(options);
  std::string why;
  platform::process::LaunchResult started =
      platform::process::LaunchFromRootFolder(folder, "Setup.exe", std::move(launch), &why);
  if (!why.empty()) base::WriteLogLine("{} not run: {}", setup.string(), why);
  if (started.error == 0) activity_.ProgramStarted(started.process.pid(), setup);
  const uint32_t result = started.error != 0 ? started.error : started.process.Wait(base::kWaitInfinite);
  activity_.ProgramEnded();
  if (!StepEnded()) return false;
  if (result == 0) return true;
  config.RecordResult(kInstSetupFailed, {.detail_code_0 = static_cast<int32_t>(result)});
  base::WriteLogLine("execute setup fail, code: {}", result);
  return false;
}
