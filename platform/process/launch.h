// Starting child processes: a vfork-style clone and exec with an argument vector, never through
// a shell. The calling thread waits until the child has exec'd or failed; other threads go on.
//
// A failure to start comes back as a Win32 error code (a missing program gives 2), reported by
// the child over a close-on-exec pipe, so a start counts as done only once exec has succeeded.
// A program meant for the interactive user runs with the ids, groups, home and session
// environment of the user programs are started for (UserForPrograms: the display's owner when
// the interactive user is root), and with no-new-privileges; when there is no such user or the
// switch is impossible nothing runs (there is no fall-back to the caller's own, possibly root,
// identity). The child starts with default signal handling and nothing blocked, whatever ours.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/identity.h"
#include "platform/process/process.h"

namespace platform::process {

struct LaunchOptions {
  std::string program;             // a path, or a bare name looked up in PATH
  // When set: the program is this open file (fexecve), checked by the caller, and `program` is
  // only argv[0]. The descriptor stays open in the new program (a script's interpreter reads
  // the script through it).
  int program_fd = -1;
  // With program_fd: false leaves it close-on-exec, so that a binary (not a script, whose
  // interpreter needs it) holds nothing of it once it runs.
  bool program_fd_inherited = true;
  std::vector<std::string> args;   // the arguments after argv[0]
  std::filesystem::path directory; // working folder; empty keeps ours
  bool as_interactive_user = false;
  // With as_interactive_user: this user instead of UserForPrograms() (the user a UI process
  // draws for, decided once for both its start and its environment).
  std::optional<InteractiveUser> user;
  // The child's standard streams when set: input reads /dev/null, output and error go to
  // `output_fd` (when set) or to /dev/null; none of ours (a child running as another user could
  // take our output file or terminal from them). Unset, the child keeps ours, which only a
  // program the person starts through us at their terminal needs (pkexec asks there). A root
  // process never hands its own: every program it starts, for itself or as the interactive user,
  // gets StandardStreams{} unless the caller gave an output, so that none of root's programs
  // holds the terminal of the person who started root (what they type would reach it, and a
  // terminal that stops reading would stop it).
  struct StandardStreams {
    int output_fd = -1;
  };
  std::optional<StandardStreams> standard_streams;
  // When set, this descriptor is the child's descriptor 3. Beyond the standard streams the child
  // holds only this one and an inherited `program_fd`; every other descriptor of ours is closed
  // at its start.
  int inherit_fd = -1;
  // When set, the child's whole environment ("NAME=value" entries) instead of ours or the user
  // session's.
  std::optional<std::vector<std::string>> environment;
  // Sets no-new-privileges in the child even when no identity switch happens.
  bool no_new_privileges = false;
  // When set, the child's umask instead of ours (which the person may have carried in).
  std::optional<mode_t> umask;
  // The child runs in a session of its own, with no controlling terminal: no key typed at our
  // terminal and no hang-up of it reaches the child, only what we do. A program a root process
  // starts for itself (not as the interactive user) always does.
  bool own_session = false;
};

struct LaunchResult {
  uint32_t error = 0;  // 0 when the program runs, else a Win32 error code
  Process process;     // the child when error is 0
};

LaunchResult Launch(const LaunchOptions& options);

// Starts the program `name` (plain names below `folder`) as root can vouch for it: opened below
// `folder` held by the root-only rule (platform/file/root_tree.h) and checked there, then
// started by that checked path, which is its argv[0] (a script's "$0"): nobody but root can
// change any step of it, so it names the file checked. `options.program` is set here and
// `program_fd` cleared. One that fails the rule is not started: error kErrorFileNotFound, as for
// a missing program, and `why` names the file or folder and what failed. Unless the options say
// whose environment it gets, it gets root's own fixed one (RootProgramEnvironment), and root's
// own umask, kRootProgramUmask; and unless they give an output, /dev/null as its standard
// streams (StandardStreams{}), whoever calls.
LaunchResult LaunchFromRootFolder(const std::filesystem::path& folder, const std::filesystem::path& name,
                                  LaunchOptions options, std::string* why);

// The umask of the programs root runs from a root-only tree: what they make is root's to write.
inline constexpr mode_t kRootProgramUmask = 022;

// Win32 code for a working folder that cannot be entered (ERROR_DIRECTORY).
inline constexpr uint32_t kErrorDirectory = 267;

}  // namespace platform::process
