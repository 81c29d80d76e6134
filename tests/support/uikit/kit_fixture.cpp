/*
 * Runs the fake-host setup first, then loads the skin archive; ASSERT stops the case when loading
 * fails.
 */
#include "tests/support/uikit/kit_fixture.h"

#include "installer/skin/skin_archive.h"

namespace testing_support {

void KitTest::SetUp() {
  FakeHostTest::SetUp();
  ASSERT_TRUE(skin::LoadSkinArchive()) << "the test program carries no skin archive";
}

}  // namespace testing_support
