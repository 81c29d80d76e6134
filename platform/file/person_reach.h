// What the person may reach: root answers questions about paths for the person (the window's
// folder check), and an answer or a log line about an entry the person cannot reach would tell
// them what lies in a folder they cannot search. A path is reachable when the person's ids can
// search every folder its lookup passes through, as the kernel decides: the mode bits by owner,
// owning group or others, and a POSIX access ACL (named users and groups, masked) where the
// folder has one. Checked on held descriptors from "/" (from the sandbox root for a path below
// it, which is the tests' own), never following a link. Nothing here throws; any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace platform {

// The ids a question is asked for.
struct Person {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // the supplementary groups, the primary one included or not
};

// The interactive user with their groups (identity.h).
Person InteractivePerson();

// True when `person` can search every folder on the way to `path` (absolute): the lookup of its
// last name included. The walk ends early, reachable, at a name that is missing, a link or not a
// folder, or a mount on a file system root does not trust (trusted_file_system.h): the person
// sees that entry from the folder above, and root asks nothing of such a mount. A folder whose ACL cannot be read
// counts as not searchable.
bool PersonReaches(const std::filesystem::path& path, const Person& person);

// What a line says of a path beyond the person's reach, whatever stands there.
inline constexpr char kBeyondReach[] = "the person cannot reach it";

// A refusal `why` about `path` (by the root-only rule: it names a step and what stands there, its
// owner and mode) as a line the person may read: unchanged when the person reaches `path`, else
// kBeyondReach.
std::string ForPerson(const std::filesystem::path& path, std::string why, const Person& person);

}  // namespace platform
