// Where skin files and images come from: the in-memory skin archive (a zip handed over at
// start-up), else files below the resource folder; an absolute path (a downloaded picture)
// is read from disk. The archive is read once and kept as a table of entries.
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

// Reads every file entry of a zip held in memory. False when it is not a readable archive, or
// when the zip reader (libarchive, opened on the first call) cannot be used; the table then
// stays as it was.
bool SetResourceZip(std::span<const unsigned char> zip);

// Why the zip reader cannot be used; "" when it was opened, or before the first archive.
std::string ZipReaderFailure();

// The folder below which relative names are looked up when the archive lacks them.
void SetResourcePath(const std::filesystem::path& folder);

// Forgets the archive and the folder (tests).
void ResetResources();

// The bytes of a skin file or image by its path inside the archive ("img/close_btn_normal.png"),
// or of an absolute file. Nothing when it is nowhere.
std::optional<Bytes> LoadResource(std::string_view name);

// Keeps `bytes` as the content of the absolute file name `name` for the rest of the process, so
// that the kit draws exactly the bytes a caller checked, whatever lies at that path later on.
void PinFileResource(std::string name, Bytes bytes);

// The entry names of the archive, in archive order.
std::vector<std::string> ResourceZipEntries();

}  // namespace uikit
