// Opening a path in a folder tree another user controls without following any link that user
// could plant. The anchor (a folder the caller trusts, such as the interactive user's home or a
// root-owned data folder) is opened as it is, links included; every component below it is
// opened relative to the one above with O_NOFOLLOW. Any thread.
#pragma once

#include <filesystem>

namespace platform {

// Opens `path` with `flags` (O_NOFOLLOW and O_CLOEXEC are added). When `path` lies below
// `anchor` (lexically), the components between them are taken one by one without following
// links; otherwise only the last component is refused as a link. -1 with errno on failure
// (ELOOP when a component is a link).
int OpenNoFollow(const std::filesystem::path& path, int flags, const std::filesystem::path& anchor = {});

}  // namespace platform
