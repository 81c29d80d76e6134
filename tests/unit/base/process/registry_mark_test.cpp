/*
 * Checks that a registry mark reads as unset until Set stores the QWORD 1. A mark is a named flag
 * under a fixed key in the user hive. A stored 0 still reads as unset.
 */
#include <gtest/gtest.h>

#include "base/process/registry_mark.h"
#include "base/registry/registry_access.h"

namespace {

TEST(RegistryMark, SetOnceAndReadBackAsQword) {
  const base::RegistryMark mark("devav.sdk.desktop_link.mark");
  EXPECT_EQ(mark.key(), "SOFTWARE\\Quorvix\\Kestrim\\Mark");
  EXPECT_FALSE(mark.IsSet());
  EXPECT_TRUE(mark.Set());
  EXPECT_TRUE(mark.IsSet());
  EXPECT_TRUE(base::RegistryMark("devav.sdk.desktop_link.mark").IsSet()) << "kept in the user hive";
  // A different name is a separate flag.
  EXPECT_FALSE(base::RegistryMark("devav.sdk.mark").IsSet());
  EXPECT_EQ(base::RegReadQwordAsUser(base::Hive::kCurrentUser, mark.key(), mark.name(), 7), 1u);

  ASSERT_TRUE(base::RegWriteQwordAsUser(base::Hive::kCurrentUser, mark.key(), "bugfix.switch.autostart.mark", 0));
  EXPECT_FALSE(base::RegistryMark("bugfix.switch.autostart.mark").IsSet()) << "a stored 0 is not set";
}

}  // namespace
