#include "platform/clipboard.h"

#include <cerrno>
#include <mutex>

namespace platform {
namespace {

std::mutex g_mutex;
ClipboardWriter g_writer;

}  // namespace

void SetClipboardWriter(ClipboardWriter writer) {
  std::lock_guard lock(g_mutex);
  g_writer = std::move(writer);
}

int SetClipboardText(const std::string& text) {
  ClipboardWriter writer;
  {
    std::lock_guard lock(g_mutex);
    writer = g_writer;
  }
  return writer ? writer(text) : ENODEV;
}

}  // namespace platform
