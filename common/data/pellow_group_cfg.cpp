#include "common/data/pellow_group_cfg.h"

#include "platform/settings.h"

namespace data {
namespace {

constexpr char kNumber[] = "906537218";
// "_wv", the group key, the authorisation key (URL-encoded Base64), "noverify" and the number.
constexpr char kLink[] =
    "https://pellow.example/wpa/join?_wv=1027&k=Qv7d-Rm2XaTfP9kLwN4bYc8HjG5sDeUo"
    "&authKey=bW9ja0F1dGhLZXk0S2VzdHJpbVN1cHBvcnRHcm91cEpvaW5MaW5r%2BV2l0aFBs%2Fd%3D"
    "&noverify=0&group_code=906537218";

}  // namespace

std::string DefaultPellowGroupNumber() { return platform::Setting("PELLOW_GROUP_NUMBER", kNumber); }
std::string DefaultPellowGroupLink() { return platform::Setting("PELLOW_GROUP_LINK", kLink); }

}  // namespace data
