// Program resources embedded into the executable at build time (see cmake/KestrimResources),
// found by (type, id): "ZIPRES" 102 the skin archive, "CUSTOM" 103 the archive plugin, 101 the
// window icon.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace platform {

struct ResourceEntry {
  const char* type;
  int id;
  const unsigned char* begin;
  const unsigned char* end;
};

// Called by the generated table of each executable during static initialisation.
bool RegisterResources(const ResourceEntry* entries, std::size_t count);

// The bytes of a resource, or nothing when the program has no such resource.
std::optional<std::span<const unsigned char>> FindResource(std::string_view type, int id);

}  // namespace platform
