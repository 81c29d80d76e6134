// The socket between the root process and its UI process (ui_process.h): one JSON object per
// record over a SOCK_SEQPACKET pair, each naming its "kind".
//
// Root reads what the UI process sends as input from outside: a record larger than kMaxRecord,
// text that is not a JSON object with a string "kind", or nesting past the JSON bound is
// garbage, and the caller treats a peer that sends garbage like one that has gone. Each kind's
// fields are checked where the kind is handled.
//
// Threads: one thread receives at a time; any thread sends (each record is one datagram).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/file/unique_fd.h"

namespace ui_link {

inline constexpr std::size_t kMaxRecord = 64 * 1024;

// kClosed only for the link's real end: the peer closed its end (or died), or reset the link by
// closing with records unread. A read that fails otherwise is kFailed, with errno saying why:
// the peer may still be there, and only the caller's own bound (a hang) may end it.
enum class Received { kRecord, kTimeout, kClosed, kGarbage, kFailed };

class Link {
 public:
  Link() = default;
  explicit Link(platform::UniqueFd fd) : fd_(std::move(fd)) {}

  // Root's end and the UI process's end of a fresh pair (close-on-exec both).
  static std::optional<std::pair<Link, platform::UniqueFd>> MakePair();

  // False when the record is too large or the peer has gone, with errno saying why (EMSGSIZE,
  // EPIPE, ...). Without `wait`, a peer that has not read what it was sent (its socket buffer is
  // full) fails the send instead of blocking it.
  bool Send(const nlohmann::json& record, bool wait = true);
  // Waits up to `wait` for the next record; a negative wait waits for ever. A signal neither ends
  // the wait nor lengthens it; a record of no bytes (which no peer of ours sends) is passed over.
  Received Receive(std::chrono::milliseconds wait, nlohmann::json& record);
  // Ends the reading and writing of both sides; the peer then sees the link closed.
  void Shutdown();

 private:
  platform::UniqueFd fd_;
};

// A string field of at most max_bytes, or nothing.
std::optional<std::string> StringField(const nlohmann::json& record, const char* name, std::size_t max_bytes);
// A boolean field, or nothing.
std::optional<bool> BoolField(const nlohmann::json& record, const char* name);
// An integer field in [low, high], or nothing.
std::optional<int64_t> IntField(const nlohmann::json& record, const char* name, int64_t low, int64_t high);

}  // namespace ui_link
