// Pictures from outside the program (downloaded carousel pictures, app icons): checked before
// the kit draws them, and then drawn from the very bytes that were checked.
//
// A usable picture is a PNG (the one format the kit decodes) of at most `max_bytes`, whose
// header gives a size within the limits, and that decodes whole. The size is read from the
// header before anything is decoded, so a small file that claims a huge picture never makes
// the decoder allocate for it. Anything else counts as not downloaded.
//
// Threads: IsUsablePicture and AdoptPicture may run on any thread (a download thread); the
// adopted bytes are read by the UI thread through LoadResource.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "kits/uikit/resources.h"

namespace uikit {

struct PictureLimits {
  std::size_t max_bytes = 4u << 20;
  int max_width = 2048;
  int max_height = 2048;
};

bool IsUsablePicture(std::span<const unsigned char> bytes, const PictureLimits& limits = {});

// Checks the bytes and keeps them under `name` (the picture's file path): LoadResource(name)
// then answers these bytes and never reads the file again. False, and nothing kept, when the
// check fails.
bool AdoptPicture(const std::string& name, Bytes bytes, const PictureLimits& limits = {});

}  // namespace uikit
