/*
 * Decides whether the process must run again as root and, if so, builds a pkexec argv, runs it and
 * turns the outcome into an exit code. RelaunchElevatedIfNeeded gathers this process's facts and
 * hands them to RelaunchElevated, which builds the argv with ElevationArgv and runs it through the
 * runner. The runner is a parameter, so any ElevationRunner can take the place of RunAndWait.
 */
#include "platform/elevation.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/identity.h"
#include "platform/process/launch.h"
#include "platform/process/process_list.h"

namespace platform {

bool NeedsElevation(bool sandboxed, uid_t effective_uid) { return !sandboxed && effective_uid != 0; }

std::vector<std::string> ElevationArgv(const std::filesystem::path& executable, const std::vector<std::string>& args,
                                       const EnvLookup& env) {
  const std::string exe = executable.string();
  if (!executable.is_absolute() || exe.find('=') != std::string::npos) return {};
  // An absolute env: pkexec would otherwise look it up in the caller's PATH.
  std::vector<std::string> argv = {"pkexec", "/usr/bin/env"};
  for (const char* name : kElevationCarriedVariables) {
    const char* value = env ? env(name) : nullptr;
    // A missing lookup function, or a variable that is unset or empty, leaves that variable out;
    // the rest keep the order of kElevationCarriedVariables.
    if (value != nullptr && *value != '\0') argv.push_back(std::string(name) + "=" + value);
  }
  argv.push_back(exe);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

ElevationRun RunAndWait(const std::vector<std::string>& argv) {
  ElevationRun run;
  if (argv.empty()) return run;
  process::LaunchOptions options;
  options.program = argv.front();
  options.args.assign(argv.begin() + 1, argv.end());
  process::LaunchResult launched = process::Launch(options);
  if (launched.error != 0) {
    run.start_error = launched.error;
    return run;
  }
  run.started = true;
  // Blocks until pkexec ends; its exit status, cast to int, becomes the exit code.
  run.exit_code = static_cast<int>(launched.process.Wait(process::kInfinite));
  return run;
}

std::optional<int> RelaunchElevated(const ElevationFacts& facts, const std::vector<std::string>& args,
                                    std::ostream& err, const ElevationRunner& runner) {
  // Root and sandboxed runs get nothing back, so the caller carries on in this process.
  if (!NeedsElevation(facts.sandboxed, facts.effective_uid)) return std::nullopt;
  const std::vector<std::string> argv = ElevationArgv(facts.executable, args, facts.env);
  if (argv.empty()) {
    err << "KestrimInstaller.exe needs root rights and cannot run itself again through pkexec from \""
        << facts.executable.string() << "\": start it as root, or from a path without \"=\".\n";
    return kElevationRefused;
  }
  const ElevationRun run = runner(argv);
  if (!run.started) {
    // Both kinds of start failure return 127; only the message tells a missing pkexec apart from
    // another start error.
    if (run.start_error == process::kErrorFileNotFound) {
      err << "KestrimInstaller.exe needs root rights, and pkexec was not found: install pkexec, or start the "
             "installer as root.\n";
      return kElevationMissing;
    }
    err << "KestrimInstaller.exe needs root rights, and pkexec could not be started (error " << run.start_error
        << "): start the installer as root.\n";
    return kElevationMissing;
  }
  // An exit of 126 or 127 is explained on err. Every code is returned unchanged, so a successful
  // run as root yields 0.
  if (run.exit_code == kElevationRefused || run.exit_code == kElevationMissing) {
    err << "KestrimInstaller.exe needs root rights, and the request through pkexec was refused or failed (exit code "
        << run.exit_code << ").\n";
  }
  return run.exit_code;
}

std::optional<int> RelaunchElevatedIfNeeded(int argc, const char* const* argv, std::ostream& err) {
  ElevationFacts facts;
  facts.sandboxed = SandboxRoot().has_value();
  facts.effective_uid = geteuid();
  // Checked before the executable path and environment are read, so a run that needs no elevation
  // skips that work.
  if (!NeedsElevation(facts.sandboxed, facts.effective_uid)) return std::nullopt;
  facts.executable = process::CurrentExecutablePath();
  facts.env = [](const char* name) -> const char* { return std::getenv(name); };
  std::vector<std::string> args;
  // argv[0] is skipped because the executable comes from CurrentExecutablePath; a null entry
  // becomes an empty argument so the positions are kept.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return RelaunchElevated(facts, args, err);
}

}  // namespace platform
