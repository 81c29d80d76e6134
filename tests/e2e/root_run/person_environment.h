// The environment a person's desktop session may hold, every variable with a value a hostile
// person would set, and what of it reaches root by each way root is started. pkexec clears the
// environment and keeps only its own short list of the caller's variables (the locale, the
// terminal), refusing the whole run when one of them holds "/", "%" or ".."; the installer adds
// its own carried variables as arguments (platform/elevation.h). sudo's default policy
// (env_reset) keeps its own list, the checked ones only without "/" or "%". Whatever else the
// person holds reaches root only through what root reads of the person's session
// (/proc/<pid>/environ of the person's processes).
#pragma once

#include <string>
#include <vector>

namespace root_run {

// "NAME=value" of every variable a desktop session may hold besides the display and session
// variables the elevation carries (DISPLAY, XAUTHORITY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR,
// DBUS_SESSION_BUS_ADDRESS), each with a hostile value; a variable pkexec or sudo keeps has a
// value that passes their checks, so that it really reaches root.
const std::vector<std::string>& PersonsWholeEnvironment();

// The variables of `env` that pkexec keeps for the program it starts as root.
std::vector<std::string> KeptByPkexec(const std::vector<std::string>& env);
// The variables of `env` that sudo's default policy (env_reset) keeps.
std::vector<std::string> KeptBySudo(const std::vector<std::string>& env);

// `env` with each variable of `more` whose name `env` does not hold yet.
std::vector<std::string> WithMissing(std::vector<std::string> env, const std::vector<std::string>& more);

// The name of a "NAME=value".
std::string NameOf(const std::string& variable);

}  // namespace root_run
