// A machine of its own for one real root run (no sandbox root): a private mount namespace and
// process namespace (its /proc shows its own processes alone) in which every folder the
// installer writes is a fresh tmpfs, the rest of the tree is read-only,
// and an account of the test's making stands for the interactive user, with a home and a
// runtime folder of its own. Nothing outside the namespace changes, and it ends with the last
// process in it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace root_run {

struct Account {
  uid_t uid;
  gid_t gid;
  std::string name;
  std::filesystem::path home;
};

// The runtime folder of `account` ("/run/user/<uid>").
std::filesystem::path RuntimeFolder(const Account& account);

struct Entry {
  bool done = false;
  bool refused = false;  // the system refused a namespace or a mount: the run cannot be made here
  std::string why;       // when not done
};

// The build's folders (programs, libraries, sources), wherever the checkout lies.
std::vector<std::filesystem::path> BuildFolders();

// Takes the calling process (single-threaded, as after fork) into the private machine: it returns
// in the machine's first process of its own, while the calling process waits for that one and
// ends with its exit code (or with 128 + its signal). `keep`
// (below a machine folder such as /tmp) stays where it is and writable: it holds the test's
// files; `scratch` is a folder inside it for the machine's own files. The folders of `reachable`
// stay where they are, read-only, and anyone may reach them: the run starts programs from there
// as root and as the user, even when the checkout lies below a folder the machine makes afresh.
// The `others` have accounts in the machine too, without a home.
Entry EnterPrivateMachine(const Account& account, const std::filesystem::path& keep,
                          const std::filesystem::path& scratch,
                          const std::vector<std::filesystem::path>& reachable = BuildFolders(),
                          const std::vector<Account>& others = {});

}  // namespace root_run
