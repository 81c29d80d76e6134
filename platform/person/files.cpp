/*
 * Carries file operations on the person's space across Service::kFiles. Each client call writes
 * the op as U32, then the space and folder paths as texts, then its own fields, sends them through
 * AskFiles and checks what comes back. On the person's side, Serve reads the same header into a
 * Where, and ServeOne opens the folder with HeldFolder and performs one operation. ServeOne
 * answers with an errno status, plus bytes for reads, stat and list. Each op's fields must be
 * written and read in the same order on both sides.
 */
#include "platform/person/files.h"

#include <algorithm>
#include <cerrno>

#include "platform/file/user_space.h"
#include "platform/person/fields.h"

namespace platform::person::files {
namespace {

using Op = FilesOp;


// The header every request starts with, read back by Serve in the same order.
FieldWriter Request(Op op, const Where& where) {
  FieldWriter out;
  out.U32(static_cast<uint32_t>(op)).Text(where.space.native()).Text(where.folder.native());
  return out;
}

// The answer to a request (kUnavailable as its status when the person's space is unavailable).
Answer AskFiles(FieldWriter request) {
  // request.Take() moves the built bytes out, leaving the writer empty.
  Answer answer = AskOrUnavailable(Service::kFiles, request.Take());
  // A status that is no errno is the person's garbage: a failure all the same.
  if (answer.status < 0 || answer.status > 4095) answer.status = EIO;
  return answer;
}

Answer Status(int error) { return Answer{error, {}}; }

// errno 0 after a failed call would read as success, so EIO replaces it.
Answer Errno() { return Status(errno != 0 ? errno : EIO); }

// Nine I64 fields, in the order StatFromBytes reads them; no other stat member crosses.
std::string StatBytes(const struct stat& st) {
  FieldWriter out;
  out.I64(st.st_mode).I64(st.st_uid).I64(st.st_gid).I64(static_cast<int64_t>(st.st_nlink)).I64(st.st_size);
  out.I64(st.st_mtim.tv_sec).I64(st.st_mtim.tv_nsec).I64(static_cast<int64_t>(st.st_dev));
  out.I64(static_cast<int64_t>(st.st_ino));
  return out.Take();
}

bool StatFromBytes(std::string_view bytes, struct stat* st) {
  FieldReader in(bytes);
  *st = {};
  st->st_mode = static_cast<mode_t>(in.I64().value_or(0));
  st->st_uid = static_cast<uid_t>(in.I64().value_or(0));
  st->st_gid = static_cast<gid_t>(in.I64().value_or(0));
  st->st_nlink = static_cast<nlink_t>(in.I64().value_or(0));
  st->st_size = static_cast<off_t>(in.I64().value_or(0));
  st->st_mtim.tv_sec = static_cast<time_t>(in.I64().value_or(0));
  st->st_mtim.tv_nsec = static_cast<long>(in.I64().value_or(0));
  st->st_dev = static_cast<dev_t>(in.I64().value_or(0));
  st->st_ino = static_cast<ino_t>(in.I64().value_or(0));
  // value_or lets parsing go on after a short answer, but the failed reader makes ok() false, so a
  // missing field, extra bytes or a negative size rejects the whole stat.
  return in.ok() && in.at_end() && st->st_size >= 0;
}

Answer ServeOne(Op op, const Where& where, FieldReader& in) {
  switch (op) {
    case Op::kFolder: {
      const auto create = in.U32();
      const auto mode = in.U32();
      if (!in.ok()) return Status(EINVAL);
      // Masking with 07777 keeps the permission and special bits and drops any file-type bits.
      return HeldFolder::Open(where.folder, *create != 0, *mode & 07777, where.space) ? Status(0) : Errno();
    }
    case Op::kRead: {
      const auto name = in.Text();
      const auto max = in.I64();
      // Negative counts are refused before the cast to size_t, where -1 would become the largest
      // size.
      if (!in.ok() || *max < 0) return Status(EINVAL);
      const HeldFolder folder = HeldFolder::Open(where.folder, false, 0755, where.space);
      if (!folder) return Errno();
      std::optional<std::string> bytes =
          folder.Read(*name, std::min<std::size_t>(static_cast<std::size_t>(*max), kMaxRecordBytes - 64));
      if (!bytes) return Errno();
      return Answer{0, std::move(*bytes)};
    }
    case Op::kReadPart: {
      const auto name = in.Text();
      const auto offset = in.I64();
      const auto max = in.I64();
      if (!in.ok() || *offset < 0 || *max < 0) return Status(EINVAL);
      const HeldFolder folder = HeldFolder::Open(where.folder, false, 0755, where.space);
      if (!folder) return Errno();
      std::optional<std::string> bytes = folder.ReadPart(
          *name, static_cast<uint64_t>(*offset), std::min<std::size_t>(static_cast<std::size_t>(*max), kMaxRecordBytes - 64));
      if (!bytes) return Errno();
      return Answer{0, std::move(*bytes)};
    }
    case Op::kReplace: {
      const auto name = in.Text();
      const auto mode = in.U32();
      const auto sync = in.U32();
      const auto users_only = in.U32();
      const auto bytes = in.Text();
      if (!in.ok()) return Status(EINVAL);
      const HeldFolder folder = HeldFolder::Open(where.folder, false, 0755, where.space);
      if (!folder) return Errno();
      // With users_only, an existing link or non-regular file at the name is refused before
      // Replace; a missing one (ENOENT) goes on to be created.
      if (*users_only != 0) {
        struct stat st {};
        if (folder.Stat(*name, &st)) {
          if (S_ISLNK(st.st_mode)) return Status(ELOOP);
          if (!S_ISREG(st.st_mode)) return Status(EINVAL);
        } else if (errno != ENOENT) {
          return Errno();
        }
      }
      return Status(folder.Replace(*name, *bytes, *mode & 07777, nullptr, *sync != 0));
    }
    case Op::kAppend: {
      const auto name = in.Text();
      const auto mode = in.U32();
      const auto bytes = in.Text();
      if (!in.ok()) return Status(EINVAL);
      const HeldFolder folder = HeldFolder::Open(where.folder, false, 0755, where.space);
      if (!folder) return Errno();
      return Status(folder.Append(*name, *bytes, *mode & 07777));
    }
    case Op::kRemove: {
      const auto name = in.Text();
      if (!in.ok()) return Status(EINVAL);
      const HeldFolder folder = HeldFolder::Open(where.folder, false, 0755, where.space);
      // A folder that is already gone makes the removal a success.
      if (!folder) return errno == ENOENT ? Status(0) : Errno();
      return Status(folder.Remove(*name));
    }
    case Op::kStat: {
      const auto name = in.Text();
      if (!in.ok()) return Status(EINVAL);
      const HeldFolder folder = HeldFolder::Open(where.folder, false, 0755, where.space);
      struct stat st {};
      if (!folder || !folder.Stat(*name, &st)) return Errno();
      return Answer{0, StatBytes(st)};
    }
    case Op::kList: {
      const HeldFolder folder = HeldFolder::Open(where.folder, false, 0755, where.space);
      if (!folder) return Errno();
      // At most kMaxListed names are gathered into the answer.
      std::optional<std::vector<std::string>> names = folder.List(kMaxListed);
      if (!names) return Errno();
      FieldWriter out;
      for (const std::string& name : *names) out.Text(name);
      return Answer{0, out.Take()};
    }
  }
  return Status(EINVAL);
}

}  // namespace

Answer Serve(std::string_view request) {
  FieldReader in(request);
  const auto op = in.U32();
  const auto space = in.Text();
  const auto folder = in.Text();
  // Only the header is checked here; each op checks its own fields.
  if (!in.ok()) return Status(EINVAL);
  const Where where{std::filesystem::path(*space), std::filesystem::path(*folder)};
  // An op value that matches no case gets EINVAL from ServeOne's final return.
  Answer answer = ServeOne(static_cast<Op>(*op), where, in);
  return answer;
}

int Folder(const Where& where, bool create, unsigned mode) {
  FieldWriter request = Request(Op::kFolder, where);
  // create travels as a U32 of 0 or 1, and the server treats any non-zero value as true.
  request.U32(create ? 1 : 0).U32(mode);
  return static_cast<int>(AskFiles(std::move(request)).status);
}

std::optional<std::string> Read(const Where& where, std::string_view name, std::size_t max_bytes, int* error) {
  FieldWriter request = Request(Op::kRead, where);
  request.Text(name).I64(static_cast<int64_t>(max_bytes));
  Answer answer = AskFiles(std::move(request));
  // An answer longer than asked for is reported as EFBIG and never handed on.
  if (answer.status == 0 && answer.bytes.size() > max_bytes) answer.status = EFBIG;
  *error = static_cast<int>(answer.status);
  if (answer.status != 0) return std::nullopt;
  return std::move(answer.bytes);
}

std::optional<std::string> ReadPart(const Where& where, std::string_view name, uint64_t offset, std::size_t max_bytes,
                                    int* error) {
  FieldWriter request = Request(Op::kReadPart, where);
  request.Text(name).I64(static_cast<int64_t>(offset)).I64(static_cast<int64_t>(max_bytes));
  Answer answer = AskFiles(std::move(request));
  if (answer.status == 0 && answer.bytes.size() > max_bytes) answer.status = EFBIG;
  *error = static_cast<int>(answer.status);
  if (answer.status != 0) return std::nullopt;
  return std::move(answer.bytes);
}

int Replace(const Where& where, std::string_view name, std::string_view bytes, unsigned mode, bool sync,
            bool users_file_only) {
  FieldWriter request = Request(Op::kReplace, where);
  // The fields go in the order ServeOne's kReplace reads them: name, mode, sync, users_only,
  // bytes.
  request.Text(name).U32(mode).U32(sync ? 1 : 0).U32(users_file_only ? 1 : 0).Text(bytes);
  return static_cast<int>(AskFiles(std::move(request)).status);
}

int Append(const Where& where, std::string_view name, std::string_view bytes, unsigned mode) {
  FieldWriter request = Request(Op::kAppend, where);
  request.Text(name).U32(mode).Text(bytes);
  return static_cast<int>(AskFiles(std::move(request)).status);
}

int Remove(const Where& where, std::string_view name) {
  FieldWriter request = Request(Op::kRemove, where);
  request.Text(name);
  return static_cast<int>(AskFiles(std::move(request)).status);
}

int Stat(const Where& where, std::string_view name, struct stat* st) {
  FieldWriter request = Request(Op::kStat, where);
  request.Text(name);
  const Answer answer = AskFiles(std::move(request));
  if (answer.status != 0) return static_cast<int>(answer.status);
  // A status of 0 with bytes that do not parse as a stat becomes EIO.
  return StatFromBytes(answer.bytes, st) ? 0 : EIO;
}

std::optional<std::vector<std::string>> List(const Where& where, int* error) {
  // A failed status leaves the result empty, with that errno in *error.
  const Answer answer = AskFiles(Request(Op::kList, where));
  *error = static_cast<int>(answer.status);
  if (answer.status != 0) return std::nullopt;
  std::vector<std::string> names;
  FieldReader in(answer.bytes);
  // Stopping at kMaxListed leaves any further names unread, so the at_end check below fails an
  // over-long list with EIO instead of cutting it.
  while (!in.at_end() && names.size() < kMaxListed) {
    const auto name = in.Text();
    if (!name) break;
    names.emplace_back(*name);
  }
  if (!in.ok() || !in.at_end()) {
    *error = EIO;
    return std::nullopt;
  }
  return names;
}

}  // namespace platform::person::files
