// The messenger support group that the message box and the feedback box offer to join.
#pragma once

#include <string>

namespace data {

struct PellowGroupCfg {
  std::string number;  // the group number, decimal
  std::string link;    // the group's join link
};

}  // namespace data
