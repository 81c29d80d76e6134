// Display-free window tests: a fake host with a manual clock and the program's skin archive.
#pragma once

#include "tests/support/uikit/fake_host_fixture.h"

namespace testing_support {

class KitTest : public FakeHostTest {
 protected:
  void SetUp() override;
};

}  // namespace testing_support
