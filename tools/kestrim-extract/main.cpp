// Extracts a 7z archive into a folder with this build's archive plugin, as the installer does;
// the plugin's result code is the exit status (0 on success), its message goes to stderr.
//
//   kestrim-extract ARCHIVE FOLDER
#include <cstdio>

#include "kits/archive/bit7z.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kestrim-extract ARCHIVE FOLDER\n");
    return 2;
  }
  try {
    bit7z::Bit7zLibrary library(KESTRIM_PLUGIN_PATH);
    bit7z::BitExtractor(library).Extract(argv[1], argv[2]);
    return 0;
  } catch (const bit7z::BitException& e) {
    std::fprintf(stderr, "extract failed (%d): %s\n", e.nativeCode(), e.what());
    const int code = e.nativeCode();
    return code > 0 && code < 256 ? code : 1;
  }
}
