// Display-free window kit tests: the fake host with its manual clock, installed before each case
// (main thread only, as the kit). The program's skins come with KitTest (kit_fixture.h).
#pragma once

#include <gtest/gtest.h>

#include "kits/uikit/fake_host.h"

namespace testing_support {

class FakeHostTest : public ::testing::Test {
 protected:
  void SetUp() override { fake = &uikit::FakeHost::Install(); }
  uikit::FakeHost* fake = nullptr;
};

}  // namespace testing_support
