// Display-free window tests: a fake host with a manual clock and the program's skin archive.
#pragma once

#include <gtest/gtest.h>

#include "kits/uikit/fake_host.h"

namespace testing_support {

class KitTest : public ::testing::Test {
 protected:
  void SetUp() override;
  uikit::FakeHost* fake = nullptr;
};

}  // namespace testing_support
