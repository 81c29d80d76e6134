// Where skin files and images come from: the in-memory skin archive (a zip handed over at
// start-up), else files below the resource folder; an absolute path is read from disk, unless
// it names a checked picture kept in memory (picture.h). The archive is read once and kept as
// a table of entries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace uikit {

using Bytes = std::vector<unsigned char>;

// Reads every file entry of a zip held in memory. False when it is not a readable archive; the
// table then stays as it was.
bool SetResourceZip(std::span<const unsigned char> zip);

// The folder below which relative names are looked up when the archive lacks them.
void SetResourcePath(const std::filesystem::path& folder);

// Forgets the archive, the folder and the kept pictures (tests).
void ResetResources();

// The bytes of a skin file or image by its path inside the archive ("img/close_btn_normal.png"),
// or of an absolute file. Nothing when it is nowhere.
std::optional<Bytes> LoadResource(std::string_view name);

// The entry names of the archive, in archive order.
std::vector<std::string> ResourceZipEntries();

namespace detail {
// Keeps a checked picture's bytes under its name (AdoptPicture); any thread.
void KeepPicture(const std::string& name, Bytes bytes);
}  // namespace detail

}  // namespace uikit
