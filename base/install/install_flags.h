// The bits of the install's flags word: it starts as the install setting "ctrl_code" and the
// option "app-install-mode" adds kFlagShowProgress. The installer acts on them; the analytics
// events report three of them as "is_request_envtest", "is_relate_engine" and
// "is_show_progress". Other bits have no meaning.
//
// Constants only: safe from any thread.
#pragma once

#include <cstdint>

namespace base {

// The caller asks for the product's environment check after the install.
inline constexpr uint32_t kFlagRequestEnvTest = 1;
// The install is for the engine: an installed store starts no flow; a fresh install passes
// "install-engine" to the client component's "Setup.exe".
inline constexpr uint32_t kFlagRelateEngine = 2;
// The window scales its progress and names the app by its display name.
inline constexpr uint32_t kFlagShowProgress = 4;
// A failed, cancelled or closed fresh install is taken back by the uninstaller.
inline constexpr uint32_t kFlagRollbackOnFailure = 8;

// Every bit above; a flags word with any other is not one the installer offers.
inline constexpr uint32_t kKnownFlags =
    kFlagRequestEnvTest | kFlagRelateEngine | kFlagShowProgress | kFlagRollbackOnFailure;

inline bool HasFlag(uint32_t flags, uint32_t bit) { return (flags & bit) != 0; }

}  // namespace base
