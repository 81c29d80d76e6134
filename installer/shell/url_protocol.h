// The product's URL scheme ("Kestrim": links of the form kestrim://...).
//
// The registry values as the Windows build writes them (classes root, "Kestrim" key), plus a
// desktop entry with MimeType x-scheme-handler/kestrim that starts the launcher, made the
// default handler in the machine-wide mimeapps.list.
#pragma once

#include <string_view>

namespace installer::shell {

// True when the six registry writes and the desktop entry with its default succeeded; every
// step is attempted whatever the earlier ones gave. The desktop entry and its default are
// written only for a launcher that passes the root-only rule then (EntryProgramPasses); for
// another, they are left out (logged), which fails nothing by itself: what made the launcher
// fail the rule fails the run.
bool RegisterUrlProtocol(std::string_view scheme, std::string_view description, std::string_view launcher_path);

}  // namespace installer::shell
