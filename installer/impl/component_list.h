// The product's component list as the flows use it: one downloadable package per component.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "installer/wrapper/install_notify.h"

namespace data {

struct Component {
  uint64_t size = 0;
  ComponentType type = 0;
  std::string name;
  std::string url;
  std::string md5;
  std::string version;
};

struct ClientUpdateInfo {
  std::string version;
  std::optional<std::string> exp_id;
  std::vector<Component> components;
};

}  // namespace data
