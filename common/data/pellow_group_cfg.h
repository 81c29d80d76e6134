// The messenger support group that the message box and the feedback box offer to join.
//
// A default-made group is the built-in one: the maker's support group, whose number and join
// link are the settings KESTRIM_PELLOW_GROUP_NUMBER and KESTRIM_PELLOW_GROUP_LINK (the link's
// query carries the group key and an authorisation key, so it is configuration, not code). The
// recall service may replace it with a fetched group.
#pragma once

#include <string>

namespace data {

// The built-in group's number (decimal) and join link.
std::string DefaultPellowGroupNumber();
std::string DefaultPellowGroupLink();

struct PellowGroupCfg {
  std::string number = DefaultPellowGroupNumber();  // the group number, decimal
  std::string link = DefaultPellowGroupLink();      // the group's join link
};

}  // namespace data
