// The messenger support group that the message box and the feedback box offer to join.
#pragma once

#include <string>

namespace data {

struct PellowGroupCfg {
  std::string number;  // the group number, decimal
  std::string link;    // the group's join link
};

// The built-in group, used until (or unless) the service names another.
inline PellowGroupCfg DefaultPellowGroup() {
  return {"812345670",
          "https://qun.pellow.example/join?group_key=5f2c9a1e7b&auth_key=K7d3Qx9LmP2v&group_number=812345670"};
}

}  // namespace data
