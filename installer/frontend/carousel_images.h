// The carousel of the install window's installing card: the pictures that the install settings
// name ("carousel_image_url", GlobalConfig's carousel_images) are downloaded on a thread of
// their own while the start card is up; the window shows them only when every one arrived, and
// its skin's four built-in pictures otherwise.
//
// The download folder lies in the interactive user's temporary folder, which a root process
// must treat as the user's ground (platform/file/user_space.h): it is held by its descriptor,
// emptied and made afresh relative to the folder above it, and each picture file is created
// there with O_EXCL and O_NOFOLLOW. A downloaded file counts only once it is a PNG within the
// kit's limits by its header; the download decodes nothing (the root process draws nothing).
// The process that draws the window checks each picture whole and draws the checked bytes
// (PinCarouselPictures, uikit/picture.h).
//
// The libcurl download is bounded by the picture limits; the second client's is bounded by its
// time-outs only, and its file is checked before anything reads it whole.
//
// Threads: DownloadCarouselImages runs on the download thread and writes the entries under
// their list's lock, each entry's path and state together, after its picture was kept; the UI
// thread reads a copy of the list (CarouselPicture) whenever it shows a picture.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installer/global_config.h"

namespace carousel {

// The dots and the pictures of the skin.
inline constexpr std::size_t kPictureCount = 4;

// The download folder's name "{channel}_{app}" ("Kestrim" for an empty app id). Nothing when
// the app id is no safe name part (base/paths/name_part.h): it could not stay one folder below
// "install-resources".
std::optional<std::string> DownloadFolderName(uint64_t channel_id, std::string_view app_id);

// The download thread's body: empties the folder, then downloads each entry's picture (libcurl,
// then the second client when that fails) as "carousel_{i}.png" and marks the entry ready when
// the picture is a PNG within the kit's limits by its header (nothing is decoded here). `cancel` (set by the window as it goes) aborts the transfers; the
// entries not handled stay not ready.
void DownloadCarouselImages(Guarded<std::vector<CarouselImage>>& images, uint64_t channel_id,
                            const std::string& app_id, const std::atomic<bool>* cancel = nullptr);

// In the process that draws them: each ready picture read and checked whole, and kept as what the
// kit draws under its path (PinPicture); one that fails is not ready any more.
void PinCarouselPictures(std::vector<CarouselImage>& images);

// The picture shown for index i (0 to 3): the downloaded one when the list holds more than i
// entries and every entry is ready, else the skin's "img/carousel_{i}.png".
std::string CarouselPicture(const std::vector<CarouselImage>& images, std::size_t index);

}  // namespace carousel
