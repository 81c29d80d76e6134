// A stand-in for the analytics collector on 127.0.0.1 (ephemeral port). It makes its own RSA
// key at start, unwraps each upload's session key with it, decodes the event and records it,
// then answers as scripted: a result code, an empty close, garbage, a connection held open,
// a reset before reading, a result after a delay, or given bytes.
//
//   TestCollector collector;
//   collector.UseForUploads();            // before the process builds its first packet
//   collector.Script({CollectorReply::Result(-1), CollectorReply::CloseEmpty()});
//   ... upload ...
//   collector.WaitForEvents(1, 5s);
//   collector.events()[0].params["log_id"];
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct CollectedEvent {
  std::string app_key;
  std::string event_code;
  std::map<std::string, std::string> params;  // values as sent (escaped)
  int64_t event_time = 0;
  std::map<std::string, std::string> header;  // the frame's header map ("vnt_key", ...)
  std::string session_key;                    // as unwrapped
};

struct CollectorReply {
  enum Kind { kResult, kCloseEmpty, kGarbage, kHangOpen, kRefuse, kDelay, kRaw };
  Kind kind = kResult;
  int result = 0;
  std::chrono::milliseconds delay{0};
  std::string raw;

  static CollectorReply Result(int n) { return {kResult, n, {}, {}}; }
  static CollectorReply CloseEmpty() { return {kCloseEmpty, 0, {}, {}}; }
  static CollectorReply Garbage() { return {kGarbage, 0, {}, {}}; }
  // Sends `first` (if any), then keeps the connection open until the collector ends.
  static CollectorReply HangOpen(std::string first = {}) { return {kHangOpen, 0, {}, std::move(first)}; }
  static CollectorReply Refuse() { return {kRefuse, 0, {}, {}}; }
  static CollectorReply Delay(std::chrono::milliseconds wait, int n = 0) { return {kDelay, n, wait, {}}; }
  // These bytes, then an orderly close.
  static CollectorReply Raw(std::string bytes) { return {kRaw, 0, {}, std::move(bytes)}; }
};

class TestCollector {
 public:
  // Listens at once; the default reply is Result(0).
  TestCollector();
  // Stops (see Stop).
  ~TestCollector();
  TestCollector(const TestCollector&) = delete;
  TestCollector& operator=(const TestCollector&) = delete;

  // Stops listening, releases held connections and joins every thread. Idempotent.
  void Stop();

  uint16_t port() const { return port_; }
  const std::string& public_key_pem() const { return public_pem_; }

  // Sets KESTRIM_COLLECTOR_HOST, KESTRIM_COLLECTOR_PORT and KESTRIM_UPLOAD_PUBLIC_KEY to this
  // collector. The session key is made once per process, so call it before the first packet.
  void UseForUploads() const;

  // Replies for the next connections, in order; after them the default reply.
  void Script(std::vector<CollectorReply> replies);
  void SetDefaultReply(CollectorReply reply);

  std::vector<CollectedEvent> events() const;
  size_t connections() const;
  // Bytes received on the last connection that has finished reading.
  size_t last_request_bytes() const;
  bool WaitForEvents(size_t count, std::chrono::milliseconds timeout) const;
  bool WaitForConnections(size_t count, std::chrono::milliseconds timeout) const;

  // Decodes one upload frame with this collector's key.
  std::optional<CollectedEvent> DecodeFrame(const std::string& frame) const;
  // Decodes one upload frame with a PEM private key.
  static std::optional<CollectedEvent> DecodeFrame(const std::string& frame, const std::string& private_pem);
  // A reply frame carrying `result`, encrypted under the session key.
  static std::string BuildReply(int result, const std::string& session_key);

 private:
  void AcceptLoop();
  void Serve(int fd, CollectorReply reply);
  bool WaitUntilClosing(std::chrono::milliseconds timeout);

  std::string private_pem_;
  std::string public_pem_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool closing_ = false;
  std::deque<CollectorReply> script_;
  CollectorReply default_reply_ = CollectorReply::Result(0);
  std::vector<CollectedEvent> events_;
  size_t connections_ = 0;
  size_t last_request_bytes_ = 0;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
  bool stopped_ = false;
};

// Makes an RSA key pair once per process and sets KESTRIM_UPLOAD_PUBLIC_KEY to its public half;
// returns the private half. Call it before the process builds its first packet.
const std::string& UseTestUploadKey();
// Unwraps a base64 "vnt_key" with a PEM private key; empty on failure.
std::string UnwrapSessionKey(const std::string& wrapped, const std::string& private_pem);

}  // namespace testing_support
