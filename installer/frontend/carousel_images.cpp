/*
 * Downloads the carousel pictures into a folder named by channel and app under install-resources
 * and records, for each list entry, its file path and whether its picture arrived. The drawing
 * process later re-checks each ready picture whole, and the UI chooses per index between
 * downloaded pictures and the skin's own. Every file operation goes through held folder
 * descriptors: the parent is opened, the download folder is removed and made again below it, and
 * each picture is replaced by name inside it.
 */
#include "installer/frontend/carousel_images.h"

#include <fcntl.h>

#include <fmt/format.h>

#include <algorithm>

#include "base/log/logger.h"
#include "base/paths/name_part.h"
#include "base/paths/product_paths.h"
#include "installer/frontend/app_icon.h"
#include "kits/uikit/picture.h"
#include "platform/file/user_space.h"
#include "platform/load_guard.h"

namespace carousel {
namespace {

namespace fs = std::filesystem;

// Downloads one picture as `name` in the folder (the second client when libcurl fails); true
// when it is a PNG within the limits.
bool DownloadPicture(const platform::HeldFolder& dir, const std::string& name, const std::string& url,
                     const std::atomic<bool>* cancel) {
  // The old file goes first, so a failed download leaves no stale picture under this name.
  dir.Remove(name);
  const std::optional<std::string> picture = FetchPng(url, uikit::PictureLimits{}, cancel, true);
  return picture && dir.Replace(name, *picture, 0644) == 0;
}

}  // namespace

std::optional<std::string> DownloadFolderName(uint64_t channel_id, std::string_view app_id) {
  // Examples: channel 7 with an empty app id gives "7_Kestrim"; with app id "abc" it gives
  // "7_abc".
  if (app_id.empty()) return fmt::format("{}_Kestrim", channel_id);
  if (!base::IsSafeNamePart(app_id)) return std::nullopt;
  return fmt::format("{}_{}", channel_id, app_id);
}

void DownloadCarouselImages(Guarded<std::vector<CarouselImage>>& images, uint64_t channel_id,
                            const std::string& app_id, const std::atomic<bool>* cancel) {
  const std::optional<std::string> folder_name = DownloadFolderName(channel_id, app_id);
  if (!folder_name) {
    base::WriteLogLine("carousel folder refused for app id {}", app_id);
    return;
  }
  const fs::path resources = base::GetProductTempPath(base::TempFolder::kInstallResources);
  const fs::path folder = resources / *folder_name;
  const platform::HeldFolder parent = platform::HeldFolder::Open(resources);
  if (!parent) {
    base::WriteLogLine("carousel folder {} not reachable, errno {}", resources.string(), errno);
    return;
  }
  // Emptied and made afresh, relative to the folder above it.
  parent.Remove(*folder_name);
  const platform::HeldFolder dir = parent.Sub(*folder_name, true);
  if (!dir) {
    base::WriteLogLine("carousel folder {} not made, errno {}", folder.string(), errno);
    return;
  }
  // A copy taken once: entries added later are not downloaded, and the list may shrink meanwhile,
  // hence the size check inside Update.
  const std::vector<CarouselImage> entries = images.Get();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string name = fmt::format("carousel_{}.png", i);
    const fs::path path = folder / name;
    // After a cancel the loop still walks every entry, marking each not ready with its path,
    // without downloading.
    const bool cancelled = cancel != nullptr && cancel->load();
    const bool ready = !cancelled && DownloadPicture(dir, name, entries[i].url, cancel);
    if (!ready) base::WriteLogLine("carousel picture {} not ready: {}", i, entries[i].url);
    // Path and state are written together under the list's lock, so a reader never sees one
    // without the other.
    images.Update([&](std::vector<CarouselImage>& list) {
      if (i >= list.size()) return;
      list[i].path = path;
      list[i].state = ready ? 1 : 0;
    });
  }
}

void PinCarouselPictures(std::vector<CarouselImage>& images) {
  for (CarouselImage& image : images) {
    // Only ready entries are pinned; one that fails the whole check drops back to not ready.
    if (image.state == 1 && !PinPicture(image.path, uikit::PictureLimits{})) image.state = 0;
  }
}

std::string CarouselPicture(const std::vector<CarouselImage>& images, std::size_t index) {
  // All or nothing: with four entries and one not ready, index 2 gives "img/carousel_2.png"; an
  // index past the list's end also gets the skin picture.
  const bool all_ready = !images.empty() &&
                         std::all_of(images.begin(), images.end(), [](const CarouselImage& e) { return e.state == 1; });
  if (all_ready && index < images.size()) return images[index].path.string();
  return fmt::format("img/carousel_{}.png", index);
}

}  // namespace carousel
