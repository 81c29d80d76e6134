// Whether a user can change what a path leads to: some folder on the way is the user's, or the
// user may write in it (others' write bit; the group's, with the user in that group) without the
// sticky bit. In a sticky folder the user can change only entries the user owns; in /proc none
// (a process's folder there is its owner's, its entries the kernel's). Links on the way are
// followed, as the kernel would. A step that does not exist (any more) ends the walk:
// what was judged is the nearest existing folder on the way.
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
// taken as changeable.
std::optional<std::string> StepTheUserCanChange(const std::string& path, const User& user);

}  // namespace root_run
