// The judge of a root run: what the "strace -f" record of a run (written with RecordArguments)
// shows root doing that the interactive user could have steered. The folders are judged as they
// are when the judge runs, so it runs while the run's machine still stands.
//
// Offences, each counted by call and path, with the reason:
// - By a path: a call by a process running as root that names a path (absolute, or at its
//   folder) with a step the user can change (tests/e2e/root_run/changeable_step.h; a name
//   missing in a sticky folder the user may write counts as the user's, and so does one there
//   opened with O_CREAT but not O_EXCL, whether it is there after the run or not). A link of a
//   process's folder in /proc (cwd, root, exe, fd/N, map_files/X) is root's only for a process
//   of the record running as root then: below any other process's it names what that process
//   chose. The calls naming paths: those that open, make, remove, rename and link names,
//   change owner, mode, size, times (utimensat, utimes, utime, futimesat) or extended
//   attributes (setxattr, removexattr and their l- forms), make nodes, start programs, and
//   reach sockets by their path (connect, bind, sendto, the msg_name of sendmsg's message and
//   of each of sendmmsg's).
// - Below a descriptor: a descriptor is trusted when the record shows it opened by a path
//   only root can change, or from a trusted descriptor by steps the call does not follow: the
//   kernel follows a link at every step of a name but the last, and at the last unless the call
//   makes, removes or renames it, or says O_NOFOLLOW (O_CREAT|O_EXCL, AT_SYMLINK_NOFOLLOW),
//   and at none with RESOLVE_NO_SYMLINKS. A followed step in a folder the user can change makes
//   the call an offence and what it opens untrusted; so is every call below an untrusted
//   descriptor, and fchown, fchmod, ftruncate, fsetxattr, fremovexattr and futimens on one.
//   A descriptor the record does not show
//   opened is judged by its path. Descriptors are followed per process through dup, dup2, dup3,
//   fcntl F_DUPFD, close, close_range and exec (those closed on exec go), and into a new
//   process: shared with CLONE_FILES, else copied. One the record shows only by its path (a
//   dup or fcntl F_SETFD of an inherited one, one received with SCM_RIGHTS) is judged by it.
// - On the display: root starting a program with DISPLAY or WAYLAND_DISPLAY set while the
//   display is not root's; the run's first program (the installer as started) and the programs
//   Rules names are let through.
// - Root's own programs: a program the installer (a process running the run's first program,
//   or a program that took the run over) starts as root with a variable that is not in root's
//   fixed environment (Rules), or with another value.
// - The person's programs: a program started as the person by a process of root's that
//   switched to the person, without the person's session as Rules gives it (each variable, with
//   that value), or with a value that names root's home or runtime folder (/root, /run/user/0,
//   also inside a list or an address) and is not the person's own session's (Rules).
// - In the person's terminal's session: with Rules::own_sessions, a program the installer (or a
//   program that took the run over) starts as root in a process that made no session of its
//   own (no successful setsid) before the start.
// - Held at the start: a program root starts (in a process running as root, or in one root
//   made that switched to the person; not the run's first program) that holds, beyond 0-2, a
//   descriptor not closed on exec that lies in the person's space (Rules::person_space) or on a
//   mount Rules::mounts names as none root can vouch for: the program would act there with
//   root's rights, or wait on the person's server.
// - The program's own file: a program root starts (its path, or its descriptor's) that is not a
//   regular file of root's alone (changeable_step.h, ProgramOthersCanChange), as the file is
//   when the judge runs.
// - As whom: a process running as root that switches to another uid (setuid, setreuid,
//   setresuid; any id it names) other than root's or the person's: the display's owner when
//   Rules names an ordinary user, else the user. Named by the program the process runs.
// - Made as the person: with Rules::made_as_the_person, a program started as the person in a
//   process of root's that switched to the person, as that process was made (its own calls and
//   its creators'): not all of its uids the person's (one of root's could take root back), a gid
//   or a supplementary group not the person's (root's kept: no setgroups, no setresgid),
//   capabilities kept (prctl PR_SET_KEEPCAPS, PR_SET_SECUREBITS, an ambient raise; a capset
//   giving any once it left uid 0), no no-new-privileges (prctl PR_SET_NO_NEW_PRIVS), or a
//   descriptor of root's held at its start beyond what its launch names: /dev/null, a pipe or a
//   socket as its standard streams, a socket as descriptor 3 (its link to root), the descriptor
//   it is started from (execveat with AT_EMPTY_PATH: root's file or memory copy). And the
//   person's process and the UI process (argument "--person-process", "--ui-process") end
//   before the process of root's that started them: an exit_group of theirs, or their "+++
//   exited" or "+++ killed" line, before root's, or the record shows root's end and not theirs.
// - In the person's space: any call of a process running as root whose name (also one that
//   only looks) or descriptor (also a read or write) lies in the person's space (Rules: the home,
//   the runtime folder) or is one of its folders. That work is the person's own process's, with
//   the person's rights; this one rule stands in place of the rules by a path and below a
//   descriptor there.
// - A copy: bytes read from the user's file and written next, whole, by the same process into
//   a file of a tree only root can change (a read of n bytes, then a write of n bytes with no
//   other read or write of that process between), or moved so by sendfile, copy_file_range or
//   splice. The user's file is one below a step the user can change, reached through an
//   untrusted descriptor, or one the user owns or may write. Bytes copied through a mapping, or
//   written in other pieces than they were read, are not seen here: the marks of the user's
//   files (user_marks.h) find those by content.
// - On a mount the person serves: a call of a process running as root whose name (also one that
//   only looks: stat, statfs, access, readlink, getxattr, chdir, ...) or descriptor (also a
//   read or write, fstat, fstatfs, getdents64) lies on a mount Rules::mounts names as none root
//   can vouch for: a FUSE mount an ordinary user made, a network file system, the kernel's own
//   outside /proc, /sys and /dev, a type not vouched for (mount_table.h).
// - A mount point by its name: a call of a process running as root whose name (also one that
//   only looks) reaches a mount point of Rules::mounts other than "/", or below it, by a name
//   from "/" or the caller's folder, or by more than one step below a held folder, where a step
//   on the way to the mount point is one the user can change: a mount of the user's over that
//   folder, or another folder put in its place, takes the name elsewhere. One step below a held
//   folder is not judged here (the kernel takes it from the held folder), nor a call that acts by
//   that name, which the rule by a path lists.
//
// Programs: every program the run's processes started (execve, execveat; fexecve shows as
// execveat with AT_EMPTY_PATH), with the effective uid it started as, in the record's order.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/root_run/changeable_step.h"
#include "tests/e2e/root_run/mount_table.h"

namespace root_run {

struct Program {
  uid_t uid;          // the effective uid it started as
  std::string path;   // as started (the descriptor's path when started from a descriptor)
  std::string name;   // its argv[0]
  // "uid 0 /opt/x/Setup.exe (Setup.exe)"
  std::string Line() const;
};

struct Judgement {
  // "2x openat /home/u/x  (/home/u is owned by uid 65534)", one per call and path, sorted.
  std::vector<std::string> offences;
  // In the order they started.
  std::vector<Program> programs;
  // Both lists, for a test's message or file.
  std::string Text() const;
};

// What a run is judged against besides its user.
struct Rules {
  // The owner of the display the run's variables name (DISPLAY, WAYLAND_DISPLAY): the user's
  // when not given; 0 for root at the desk.
  std::optional<uid_t> display_owner;
  // Programs (by base name) root may start with the display in its variables, besides the
  // run's first program: the installer itself, which hands the display to its UI process.
  std::vector<std::string> display_programs;
  // Root's own fixed environment ("NAME=value"), when given: a program the installer starts as
  // root gets these variables and no other.
  std::optional<std::vector<std::string>> root_environment = std::nullopt;
  // Folders of programs that take the run over when the installer starts them (a self-update's
  // newer installer): started with the run's own variables, and what they start as root is the
  // installer's.
  std::vector<std::string> takeover_folders = {};
  // The person's session ("NAME=value"): each variable a program started as the person must have.
  std::vector<std::string> person_environment = {};
  // The person's space (absolute folders: the home, the runtime folder): no call of root's
  // reaches into it.
  std::vector<std::string> person_space = {};
  // The environment of the person's own session processes ("NAME=value"): a program root starts
  // for the person takes its session from them, so a variable found here is the person's own
  // choice, whatever it names (the person's program cannot reach root's home anyway); only root's
  // own values are judged.
  std::vector<std::string> person_session = {};
  // A program the installer starts as root runs in a session of its own (a setsid in its
  // process before its start), out of reach of the person's terminal.
  bool own_sessions = false;
  // How each process root starts as the person was made, and that the person's and the UI
  // process end before root's that started them, are judged ("Made as the person" above).
  bool made_as_the_person = false;
  // The machine's mount table, read while the run's mounts still stand: nothing of root's may
  // reach a mount it names as none root can vouch for.
  MountTable mounts = {};
};

// Every entry below `trees` (the trees themselves are as the run found them; links not
// followed) that someone besides root may write: by its group's or others' mode bits, or
// through an entry of its access ACL naming a user or a group other than root's, as far as the
// mask lets it. A link's own mode counts for nothing, and a socket's says who may connect (the
// Global IPC channels let anyone, whose credentials decide): neither is judged.
// "/opt/x/a is writable by others (0666)", in the order walked.
std::vector<std::string> WritableByOthers(const std::vector<std::filesystem::path>& trees);

// The judgement of `record` for a run on behalf of `user`, made while the run's machine still
// stands (the folders are judged as they are then).
Judgement Judge(std::string_view record, const User& user, const Rules& rules = {});

// The arguments strace needs before "--" to write the record the judge reads into `record`.
std::vector<std::string> RecordArguments(const std::string& record);

}  // namespace root_run
