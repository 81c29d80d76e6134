/*
 * Builds 7z archives for tests in two ways. Write7z hands entries to libarchive, while Raw7zBytes
 * assembles the signature header, the packed streams and the encoded header itself from a Raw7z,
 * so every declared count, size and CRC comes from the test. SolidFolder and Lzma2Stored make
 * folders whose packed data is LZMA2 stored chunks or a plain copy, with sizes and CRCs that
 * match. Arm64Elf and X86_64Elf make small ELF files full of calls for the branch filters to act
 * on. SetupScript makes a shell script that logs its arguments, and RecordedArguments reads that
 * log back.
 */
#include "tests/support/install/component_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "kits/archive/plugin/seven_zip_layout.h"

namespace testing_support {

// Creates the parent directories first, then writes one 7z entry per element, in the order given;
// only a failed open throws.
void Write7z(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries) {
  std::filesystem::create_directories(path.parent_path());
  archive* a = archive_write_new();
  archive_write_set_format_7zip(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    archive_write_free(a);
    throw std::runtime_error("cannot write " + path.string());
  }
  for (const ArchiveEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    // A file type in perm wins. Otherwise folder gives a directory, a non-empty symlink gives a
    // link, and anything else gives a regular file. Example: perm S_IFIFO | 0644 makes a FIFO with
    // mode 0644 even when folder is set.
    const mode_t type = e.perm & S_IFMT;
    archive_entry_set_filetype(entry, type != 0 ? type : e.folder ? AE_IFDIR : !e.symlink.empty() ? AE_IFLNK : AE_IFREG);
    // Only the permission and special bits go to the mode, so type bits ORed into perm do not
    // reach it.
    archive_entry_set_perm(entry, e.perm & 07777);
    if (!e.symlink.empty()) archive_entry_set_symlink(entry, e.symlink.c_str());
    // The size is the data length whatever the type, so a directory given data declares a non-zero
    // size.
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    archive_write_header(a, entry);
    if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

namespace {

using k7z::AppendLittleEndian;
using k7z::AppendNumber;

// Packs flags most significant bit first, eight to a byte, and pads the last byte with zeros:
// {true, false, true} gives 0xA0, and nine flags give two bytes.
void Bits(std::string& out, const std::vector<bool>& bits) {
  for (std::size_t i = 0; i < bits.size(); i += 8) {
    uint8_t byte = 0;
    for (std::size_t b = 0; b < 8 && i + b < bits.size(); ++b) byte |= bits[i + b] ? 0x80 >> b : 0;
    out += static_cast<char>(byte);
  }
}

// Digests without their property id: all defined, or which ones are, then the values.
void Digests(std::string& out, const std::vector<std::optional<uint32_t>>& crcs) {
  std::vector<bool> defined;
  for (const auto& c : crcs) defined.push_back(c.has_value());
  // An empty list counts as all defined, so it yields the single byte 1 and no values.
  if (std::all_of(defined.begin(), defined.end(), [](bool d) { return d; })) {
    out += '\x01';
  } else {
    out += '\x00';
    Bits(out, defined);
  }
  // Only defined CRCs get a 4-byte little-endian value; undefined ones show only in the bit
  // vector.
  for (const auto& c : crcs) {
    if (c) AppendLittleEndian(out, *c, 4);
  }
}

// Writes a file property as its id, then its body length as a 7z number, then the body.
void Property(std::string& out, uint8_t id, const std::string& body) {
  out += static_cast<char>(id);
  AppendNumber(out, body.size());
  out += body;
}

// Writes pack info, unpack info with each folder's coders, substream info and then file info, each
// closed by a zero byte. With no folders or no files, those sections are left out.
std::string Header(const Raw7z& a) {
  std::string h = "\x01";  // kHeader
  if (!a.folders.empty()) {
    h += '\x04';  // kMainStreamsInfo
    h += '\x06';  // kPackInfo
    // pack_pos is written as given and never checked against the packed data.
    AppendNumber(h, a.pack_pos);
    AppendNumber(h, a.folders.size());
    h += '\x09';
    for (const auto& f : a.folders) AppendNumber(h, f.packed.size());
    h += '\x00';
    h += "\x07\x0B";  // kUnPackInfo, kFolder
    // declared_folders overrides the count while the folders written below stay the same, which
    // gives a header that lies about its folder count.
    AppendNumber(h, a.declared_folders.value_or(a.folders.size()));
    h += '\x00';
    for (const auto& f : a.folders) {
      AppendNumber(h, f.coders.size());
      for (const auto& c : f.coders) {
        // The id takes as many bytes as the method needs, from one to eight. k7zX86 (0x03030103)
        // gives 4, written below high byte first as 03 03 01 03; k7zCopy gives 1, a single zero
        // byte.
        int id = 1;
        while (id < 8 && (c.method >> (8 * id)) != 0) ++id;
        // The low bits hold that byte count; 0x20 is added only when the coder has properties,
        // which then follow as a length and the bytes.
        h += static_cast<char>(id | (c.props.empty() ? 0 : 0x20));
        for (int b = id - 1; b >= 0; --b) h += static_cast<char>(c.method >> (8 * b));
        if (!c.props.empty()) {
          AppendNumber(h, c.props.size());
          h += c.props;
        }
      }
      // Coder i takes the output of coder i + 1, so a folder of n coders writes n - 1 pairs and a
      // folder of one coder writes none.
      for (std::size_t i = 0; i + 1 < f.coders.size(); ++i) {
        AppendNumber(h, i);      // the input of coder i
        AppendNumber(h, i + 1);  // is the output of the next
      }
    }
    h += '\x0C';  // kCodersUnPackSize
    for (const auto& f : a.folders) {
      for (uint64_t s : f.unpack_sizes) AppendNumber(h, s);
    }
    h += '\x00';
    h += "\x08\x0D";  // kSubStreamsInfo, kNumUnPackStream
    for (std::size_t i = 0; i < a.folders.size(); ++i) {
      // declared_streams replaces only the first folder's count; its stream sizes and CRCs are
      // still written in full.
      AppendNumber(h, i == 0 && a.declared_streams ? *a.declared_streams : a.folders[i].stream_sizes.size());
    }
    h += '\x09';  // kSize
    for (const auto& f : a.folders) {
      // Each folder's last stream size is left out, so a folder of one stream writes no sizes
      // here.
      for (std::size_t i = 0; i + 1 < f.stream_sizes.size(); ++i) AppendNumber(h, f.stream_sizes[i]);
    }
    std::vector<std::optional<uint32_t>> crcs;
    for (const auto& f : a.folders) crcs.insert(crcs.end(), f.crcs.begin(), f.crcs.end());
    h += '\x0A';  // kCrc
    Digests(h, crcs);
    // The first zero closes the substream info, the second the main streams info.
    h += '\x00';
    h += '\x00';
  }
  if (!a.files.empty()) {
    h += '\x05';  // kFilesInfo
    AppendNumber(h, a.files.size());
    // empty_stream has a flag for every file; empty_file has one only for each file without a
    // stream, set when that file is not a folder.
    std::vector<bool> empty_stream, empty_file;
    for (const auto& f : a.files) {
      empty_stream.push_back(!f.has_stream);
      if (!f.has_stream) empty_file.push_back(!f.folder);
    }
    // Both bit properties are written only when some file has no stream.
    if (!empty_file.empty()) {
      std::string bits;
      Bits(bits, empty_stream);
      Property(h, 0x0E, bits);
      bits.clear();
      Bits(bits, empty_file);
      Property(h, 0x0F, bits);
    }
    // Names are UTF-16 little-endian, each ended by a two-byte zero, after one leading zero byte.
    std::string names(1, '\0');  // not external
    for (const auto& f : a.files) {
      for (char16_t c : f.name) AppendLittleEndian(names, c, 2);
      AppendLittleEndian(names, 0, 2);
    }
    Property(h, 0x11, names);
    std::string attributes;
    std::vector<bool> defined;
    for (const auto& f : a.files) defined.push_back(f.attributes.has_value());
    // Attributes are written only when at least one file has them, with the same all-or-bit-vector
    // flag the CRCs use.
    if (std::any_of(defined.begin(), defined.end(), [](bool d) { return d; })) {
      if (std::all_of(defined.begin(), defined.end(), [](bool d) { return d; })) {
        attributes += '\x01';
      } else {
        attributes += '\x00';
        Bits(attributes, defined);
      }
      attributes += '\x00';  // not external
      for (const auto& f : a.files) {
        if (f.attributes) AppendLittleEndian(attributes, *f.attributes, 4);
      }
      Property(h, 0x15, attributes);
    }
    h += '\x00';
  }
  // An archive with no folders and no files gets a two-byte header.
  h += '\x00';
  return h;
}

}  // namespace

namespace {

// Builds a 64-bit little-endian ELF shared object with one read + execute loadable segment that
// maps the whole file from offset 0. The code starts at 64 + 56, after the file header and the
// single program header.
std::string Elf(uint16_t machine, const std::string& code) {
  std::string elf("\x7F" "ELF\x02\x01\x01", 7);
  elf.resize(16, '\0');
  AppendLittleEndian(elf, 3, 2);  // shared object
  AppendLittleEndian(elf, machine, 2);
  AppendLittleEndian(elf, 1, 4);
  AppendLittleEndian(elf, 0x1000, 8);
  AppendLittleEndian(elf, 64, 8);  // program headers
  AppendLittleEndian(elf, 0, 8);
  AppendLittleEndian(elf, 0, 4);
  for (uint64_t v : {64, 56, 1, 64, 0, 0}) AppendLittleEndian(elf, v, 2);
  // Both generators emit 16384 groups of 8 bytes, so size is 64 + 56 + 131072 = 131192.
  const uint64_t size = 64 + 56 + code.size();
  AppendLittleEndian(elf, 1, 4);  // PT_LOAD, read + execute
  AppendLittleEndian(elf, 5, 4);
  for (uint64_t v : {uint64_t{0}, uint64_t{0}, uint64_t{0}, size, size, uint64_t{0x1000}}) AppendLittleEndian(elf, v, 8);
  return elf + code;
}

}  // namespace

std::string Arm64Elf() {
  std::string code;
  // Each step writes a bl whose offset grows by 7, then an adrp on every third step or a nop
  // otherwise, so the code is dense in branches and the same on every call.
  for (uint32_t i = 0; i < 16384; ++i) {
    AppendLittleEndian(code, 0x94000000u | ((i * 7) & 0x3FFFFFFu), 4);  // bl
    AppendLittleEndian(code, (i % 3 == 0) ? 0x90000000u | ((i & 3) << 29) | ((i * 13 & 0x7FFFF) << 5) | (i % 31) : 0xD503201Fu,
       4);  // adrp, or nop
  }
  return Elf(183, code);
}

std::string X86_64Elf() {
  std::string code;
  for (uint32_t i = 0; i < 16384; ++i) {
    code += '\xE8';  // call rel32
    // The displacement is i * 37 % 90001 - 45000, which lies between -45000 and 45000; i = 1 gives
    // -44963.
    AppendLittleEndian(code, static_cast<uint32_t>(static_cast<int32_t>(i * 37 % 90001) - 45000), 4);
    // Each call is followed in turn by one of two 3-byte instructions.
    code += i % 2 ? std::string("\x48\x89\xC7", 3) : std::string("\x31\xC0\x90", 3);
  }
  return Elf(62, code);
}

ArchiveEntry SetupScript(const std::filesystem::path& record, int exit_code) {
  // The script first empties the record file and then appends one bracketed line per argument, so
  // the record holds only the last run's arguments.
  const std::string script = "#!/bin/sh\n: > '" + record.string() +
                             "'\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\" >> '" + record.string() +
                             "'; done\nexit " + std::to_string(exit_code) + "\n";
  return {"Setup.exe", script, 0755, false, ""};
}

std::vector<ArchiveEntry> ClientKeyFiles() {
  return {{"KestrimLauncher.exe", "#!/bin/sh\n", 0755, false, ""},
          {"Uninstall.exe", "#!/bin/sh\n", 0755, false, ""},
          {"resources", "", 0755, true, ""},
          {"resources/icon", "", 0755, true, ""},
          {"resources/icon/apk.ico", "ico", 0644, false, ""}};
}

// The output is the 8 fixed signature bytes, the CRC of the 20-byte tail, the tail, all folders'
// packed data in order, and then the header. The tail gives the header's offset as the packed
// size, then the header's length and CRC.
std::string Raw7zBytes(const Raw7z& a) {
  std::string packed;
  for (const auto& f : a.folders) packed += f.packed;
  const std::string header = Header(a);
  std::string tail;
  AppendLittleEndian(tail, packed.size(), 8);
  AppendLittleEndian(tail, header.size(), 8);
  AppendLittleEndian(tail, Crc32(header), 4);
  std::string out("7z\xBC\xAF\x27\x1C\x00\x04", 8);
  AppendLittleEndian(out, Crc32(tail), 4);
  return out + tail + packed + header;
}

void WriteRaw7z(const std::filesystem::path& path, const Raw7z& archive) {
  std::filesystem::create_directories(path.parent_path());
  // Truncates any existing file and writes the whole archive at once.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << Raw7zBytes(archive);
}

// Splits data into stored chunks of at most 0x10000 bytes. Each chunk has a control byte, its size
// minus one in two big-endian bytes, and the data, and a zero byte ends the output. Example: 70000
// bytes give size fields 0xFFFF and 0x116F; empty data gives only the zero byte.
std::string Lzma2Stored(const std::string& data) {
  std::string out;
  for (std::size_t pos = 0; pos < data.size(); pos += 0x10000) {
    const std::size_t n = std::min<std::size_t>(0x10000, data.size() - pos);
    out += static_cast<char>(pos == 0 ? 1 : 2);  // the first resets the dictionary
    out += static_cast<char>((n - 1) >> 8);
    out += static_cast<char>(n - 1);
    out += data.substr(pos, n);
  }
  return out + '\0';
}

uint32_t Crc32(const std::string& data) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Concatenates the streams into one output and records each one's size and CRC, so the substream
// info is true.
Raw7z::Folder SolidFolder(const std::vector<std::string>& streams, uint64_t method, uint64_t filter) {
  Raw7z::Folder f;
  std::string data;
  for (const std::string& s : streams) {
    data += s;
    f.stream_sizes.push_back(s.size());
    f.crcs.push_back(Crc32(s));
  }
  // A filter goes first in the coder list, without properties; its unpack size, like the main
  // coder's, is the whole output length.
  if (filter != 0) {
    f.coders.push_back({filter, ""});
    f.unpack_sizes.push_back(data.size());
  }
  f.coders.push_back({method, method == k7zLzma2 ? std::string("\x10", 1) : std::string()});
  f.unpack_sizes.push_back(data.size());
  // Only LZMA2 is packed, as stored chunks; any other method keeps the data unchanged.
  f.packed = method == k7zLzma2 ? Lzma2Stored(data) : data;
  return f;
}

// A missing record reads as no lines, giving an empty list.
std::vector<std::string> RecordedArguments(const std::filesystem::path& record) {
  std::ifstream in(record);
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) {
    // Keeps only lines wrapped in brackets and strips the brackets, so "[]" gives an empty
    // argument.
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') args.push_back(line.substr(1, line.size() - 2));
  }
  return args;
}

}  // namespace testing_support
