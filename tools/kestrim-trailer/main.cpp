// kestrim-trailer INSTALLER SETTINGS.json OUTPUT
//
// Writes OUTPUT: a copy of INSTALLER with the settings file and the install trailer appended,
// so that one built installer can be handed out with different install settings. The settings
// are appended byte for byte (the installer reports JSON errors itself); OUTPUT gets the
// installer's permission bits and appears only once complete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "base/text/md5.h"
#include "installer/install_trailer.h"

namespace fs = std::filesystem;

namespace {

bool ReadWhole(const fs::path& path, std::vector<char>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "kestrim-trailer: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kestrim-trailer INSTALLER SETTINGS.json OUTPUT\n");
    return 2;
  }
  const fs::path installer = argv[1], settings = argv[2], output = argv[3];
  std::vector<char> image, json;
  if (!ReadWhole(installer, image)) return Fail("cannot read " + installer.string());
  if (!ReadWhole(settings, json)) return Fail("cannot read " + settings.string());
  if (json.empty()) return Fail("the settings file is empty");
  if (json.size() > std::numeric_limits<uint32_t>::max()) return Fail("the settings file is too large");

  const auto trailer = installer::trailer::MakeTrailer(static_cast<uint32_t>(json.size()), base::Md5Hex(std::string_view(json.data(), json.size())));
  struct stat st {};
  const mode_t mode = ::stat(installer.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;

  const fs::path temp = output.string() + ".part";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(image.data(), static_cast<std::streamsize>(image.size()));
    out.write(json.data(), static_cast<std::streamsize>(json.size()));
    out.write(reinterpret_cast<const char*>(trailer.data()), static_cast<std::streamsize>(trailer.size()));
    out.flush();
    if (!out) {
      std::error_code ec;
      fs::remove(temp, ec);
      return Fail("cannot write " + temp.string());
    }
  }
  ::chmod(temp.c_str(), mode);
  std::error_code ec;
  fs::rename(temp, output, ec);
  if (ec) {
    fs::remove(temp, ec);
    return Fail("cannot write " + output.string());
  }
  return 0;
}
