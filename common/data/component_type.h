// The kind of a downloadable component of the product, as the client-update service names it
// in the component list ("type"), and as the install flow and the install window tell the
// components apart. Numbers outside the enumeration may arrive; the flow drops them unless
// every component is installed.
#pragma once

#include <cstdint>

enum class ComponentType : std::int32_t {
  kOther = 0,             // shown as "Other"
  kClient = 1,            // the app-store client: integrity check, "install-engine" option
  kEngine = 2,            // the virtualization engine: engine events
  kAndroidSubsystem = 3,  // the Android subsystem (disk image)
  kApplet = 4,            // the mini-program component
  kCloudGame = 5,         // the cloud-game component
};
