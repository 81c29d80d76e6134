// Uploaders carry one framed packet to the analytics collector and collect its reply.
// TcpUploader: one IPv4 TCP connection per upload; send the packet, shut down the sending side,
// read until the collector closes. HttpUploader: sends nothing and fails.
#pragma once

#include <cstdint>
#include <string>

namespace Vantor {

// Waits of one upload, in milliseconds; the short ones apply once the transport's stop began.
struct UploadTimeouts {
  int connect_ms = 3000;
  int receive_ms = 3000;        // per read; sending the packet has the same deadline
  int stop_connect_ms = 500;
  int stop_receive_ms = 500;
};

// Whole receive of one upload is bounded by this many read waits.
inline constexpr int kReceiveWaitsPerUpload = 2;
// Largest reply accepted.
inline constexpr size_t kMaxReplyBytes = 256 * 1024;

UploadTimeouts GetUploadTimeouts();
// Replaces the waits (tests shorten them).
void SetUploadTimeouts(const UploadTimeouts& timeouts);

class VantorUploader {
 public:
  // Sends packet to host:port; appends what comes back to reply. True only when the whole
  // packet went out and the collector closed the connection in order.
  virtual bool Upload(const std::string& host, uint16_t port, const std::string& packet, std::string& reply) = 0;

 protected:
  ~VantorUploader() = default;
};

// What a request gets for any uploader type but 1; the installer always sets 1.
class HttpUploader final : public VantorUploader {
 public:
  bool Upload(const std::string& host, uint16_t port, const std::string& packet, std::string& reply) override;
};

class TcpUploader final : public VantorUploader {
 public:
  bool Upload(const std::string& host, uint16_t port, const std::string& packet, std::string& reply) override;
};

}  // namespace Vantor
