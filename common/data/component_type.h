// The kind of a downloadable component of the product, as the client-update service numbers
// it; any 32-bit number may arrive, the flows act on those they know.
#pragma once

#include <cstdint>

using ComponentType = std::int32_t;

inline constexpr ComponentType kComponentTypeClient = 1;  // the app-store client
inline constexpr ComponentType kComponentTypeEngine = 2;  // the engine
