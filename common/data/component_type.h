// The kind of a downloadable component of the product, as the client-update service names it.
#pragma once

#include <cstdint>

enum class ComponentType : std::int32_t {
  kClient = 1,  // the app-store client
  kEngine = 2,  // the engine
};
