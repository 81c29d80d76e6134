// What the person reaches decides what a line about a path may say: the refusal as it stands
// where the person can search every folder on the way, one neutral text beyond.
#include "platform/file/person_reach.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/access_acl.h"
#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;

TEST(PersonReach, ARefusalKeepsItsDetailOnlyWhereThePersonReaches) {
  const platform::Person person{testing_support::OtherUser(), testing_support::OtherUser(), {}};
  const fs::path base = testing_support::SandboxRootOfTest() / "reach";
  fs::create_directories(base / "open/sub");
  fs::create_directories(base / "closed/sub");
  std::ofstream(base / "closed/file") << "x";
  fs::permissions(base / "open", fs::perms(0755));
  fs::permissions(base / "closed", fs::perms(0700));
  const std::string why = "a step: owned by 0:0 with mode 700";
  const struct {
    fs::path path;
    bool reaches;
  } cases[] = {
      {base / "open/sub/Kestrim", true},
      {base / "open/missing/Kestrim", true},  // the walk ends at a missing name
      {base / "closed", true},                // the folder itself is seen from the one above
      {base / "closed/sub/Kestrim", false},
      {base / "closed/file/Kestrim", false},
      {base / "closed/missing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(platform::PersonReaches(c.path, person), c.reaches);
    EXPECT_EQ(platform::ForPerson(c.path, why, person), c.reaches ? why : platform::kBeyondReach);
  }
  // Root searches every folder.
  EXPECT_TRUE(platform::PersonReaches(base / "closed/sub/Kestrim", platform::Person{0, 0, {}}));
}

}  // namespace
