// Whether a user can change what a path leads to: some folder on the way is the user's, or the
// user may write in it (others' write bit; the group's, with the user in that group; an entry of
// its POSIX access ACL for the user or one of the user's groups, with write the mask lets
// through, or the others' entry with write) without the sticky bit. In a sticky folder the user can change the entries the user owns, and a name
// missing there: the user could have put it there first. In /proc the user can change none (a
// process's folder there is its owner's, its entries the kernel's). Links on the way are
// followed, as the kernel would; a link of a process's folder in /proc (exe, cwd, fd/N) leads to
// its file or folder itself, whatever the name it shows. A step missing in a folder only root
// can change ends the walk: nothing below it can be the user's.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace root_run {

struct User {
  uid_t uid;
  std::vector<gid_t> groups;
};

// Why `user` can change a step of `path` (the folder and what it lets the user do), or nothing
// when no step can be changed by the user. A path that is not absolute cannot be judged and is
// taken as changeable. `plantable`: the call takes the last step as it finds it or makes it
// (O_CREAT without O_EXCL), so in a sticky folder the user may write the name is the user's
// whether it is there now or not: the user could have made it first.
std::optional<std::string> StepTheUserCanChange(const std::string& path, const User& user, bool plantable = false);

// The same for the steps a call follows when it names `name` relative to a descriptor of
// `folder` (reached without following links): every step of `name` but the last, and the last
// too when `follow_last`; what a link leads to is judged whole.
std::optional<std::string> FollowedStepTheUserCanChange(const std::string& folder, const std::string& name,
                                                        bool follow_last, const User& user, bool plantable = false);

// Why a program root starts from `path` (links followed, as exec does) is not root's alone: not
// a regular file of root's (or of the judging process's uid, the tests' own user), or writable
// by its group or others. Nothing when it passes, is gone, or `path` is not absolute.
std::optional<std::string> ProgramOthersCanChange(const std::string& path);

}  // namespace root_run
