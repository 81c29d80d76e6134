// Pictures from outside: only a PNG within the limits is kept, and the kept bytes are what is
// drawn, whatever the file holds afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kits/uikit/painter.h"
#include "kits/uikit/picture.h"
#include "kits/uikit/resources.h"
#include "tests/support/sandbox.h"
#include "tests/support/uikit/test_png.h"

namespace {

uikit::Bytes BytesOf(const std::string& s) { return uikit::Bytes(s.begin(), s.end()); }

// A PNG signature and header claiming a huge picture, followed by nothing worth decoding.
std::string HugeHeader() {
  std::string png = testing_support::SolidPng(4, 4, 0xff00ff00);
  png[16] = png[17] = 0;
  png[18] = static_cast<char>(0xea);  // width 60000
  png[19] = 0x60;
  return png;
}

TEST(Picture, OnlyAPngWithinTheLimitsIsUsable) {
  const std::string good = testing_support::SolidPng(664, 355, 0xff3366cc);
  const struct {
    const char* name;
    std::string bytes;
    uikit::PictureLimits limits;
    bool usable;
  } cases[] = {
      {"png", good, {}, true},
      {"text", "<html>not found</html>", {}, false},
      {"empty", "", {}, false},
      {"cut", good.substr(0, good.size() / 2), {}, false},
      {"huge_header", HugeHeader(), {}, false},
      {"too_wide", good, {.max_side = 600}, false},
      {"too_tall", testing_support::SolidPng(100, 355, 0xff3366cc), {.max_side = 300}, false},
      {"too_many_bytes", good, {.max_bytes = good.size() - 1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(uikit::IsUsablePicture(BytesOf(c.bytes), c.limits), c.usable);
  }
}

TEST(Picture, APinnedPictureIsDrawnFromTheCheckedBytes) {
  const std::filesystem::path file = testing_support::SandboxRootOfTest() / "picture.png";
  const std::string png = testing_support::SolidPng(20, 10, 0xffff0000);
  std::ofstream(file, std::ios::binary) << png;
  uikit::PinFileResource(file.string(), BytesOf(png));
  // The file changes after the check: the kept bytes stay.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << testing_support::SolidPng(30, 30, 0xff0000ff);
  EXPECT_EQ(uikit::LoadResource(file.string()), BytesOf(png));
  EXPECT_EQ(uikit::ImageSize(file.string()), (uikit::Size{20, 10}));
  uikit::ResetResources();
  uikit::ClearImageCache();
}

}  // namespace
