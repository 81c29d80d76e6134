/*
 * A loopback TCP server that receives analytics upload frames, decodes them and answers each
 * connection as scripted. The constructor makes an RSA key pair, listens on a loopback port and
 * starts AcceptLoop. AcceptLoop hands every accepted socket, with the next scripted reply or the
 * default one, to its own Serve thread. Serve reads one frame, unwraps the RSA-wrapped session
 * key, decrypts the body and records the event. mutex_ guards the script, the counters and the
 * events, and changed_ wakes the waiters. Stop sets closing_, wakes the acceptor through the pipe
 * and joins every thread.
 */
#include "tests/support/analytics/test_collector.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "base/text/base64.h"
#include "tests/support/http/loopback.h"
#include "vantor_sdk/src/report/codec/codec.h"
#include "vantor_sdk/src/report/crypto/upload_crypto.h"
#include "vantor_sdk/src/report/packet/upload_packet.h"
#include "vantor_sdk/src/report/packet/upload_reply.h"

namespace testing_support {
namespace {

using namespace Vantor;

// 1 MiB caps both the bytes read from a socket and the decompressed body size.
constexpr size_t kMaxFrame = 1 << 20;

std::string BytesOf(const CodecStream* s) {
  return std::string(reinterpret_cast<const char*>(StreamData(s)), static_cast<size_t>(StreamLength(s)));
}

// Reads the request: until the frame's own length is there, the peer's end, or 5 s.
std::string ReadRequest(int fd) {
  std::string data;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  char buffer[4096];
  for (;;) {
    // The first two bytes are a big-endian length of the whole frame, including those two bytes
    // and the trailing "\r\n". For example, 0x01 0x00 means 256 bytes. A length under 4 never ends
    // the read, so only the deadline or the peer's close does.
    if (data.size() >= 2) {
      const size_t total = (static_cast<uint8_t>(data[0]) << 8) | static_cast<uint8_t>(data[1]);
      if (total >= 4 && data.size() >= total) break;
    }
    // The time left is recomputed every round, so the 5 s covers the whole request and not each
    // poll.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
    if (data.size() > kMaxFrame) break;
  }
  return data;
}

void SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE, and the send then
    // stops silently.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Writes the private half as unencrypted PEM or the public half as a PUBKEY block, read back from
// a memory BIO.
std::string PemOf(EVP_PKEY* key, bool private_half) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (private_half) {
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PUBKEY(bio, key);
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

}  // namespace

// The key is generated once per process. Its initializer publishes the public half in
// KESTRIM_UPLOAD_PUBLIC_KEY as a side effect, so this must run before the upload code reads that
// variable.
const std::string& UseTestUploadKey() {
  static const std::string private_pem = [] {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_RSA_gen(1024));
    if (!key) throw std::runtime_error("test upload key: no RSA key");
    ::setenv("KESTRIM_UPLOAD_PUBLIC_KEY", PemOf(key.get(), false).c_str(), 1);
    return PemOf(key.get(), true);
  }();
  return private_pem;
}

// `wrapped` is base64 of an RSA PKCS#1 v1.5 ciphertext, and the 512-byte buffer is larger than any
// 1024-bit decryption result. Any failure, including undecodable base64, returns empty.
std::string UnwrapSessionKey(const std::string& wrapped, const std::string& private_pem) {
  BIO* bio = BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size()));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  if (!key) return {};
  const std::string cipher = base::Base64Decode(wrapped).value_or("");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  std::string out(512, '\0');
  size_t length = out.size();
  const bool ok = ctx != nullptr && EVP_PKEY_decrypt_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &length,
                                   reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return {};
  out.resize(length);
  return out;
}

// The outer package is decoded from between the 2-byte length and the 2-byte trailer, which is why
// it starts at offset 2 and takes size - 4 bytes. The inner package must hold exactly one event.
// Every decoder object is freed before returning, and any failure gives nullopt.
std::optional<CollectedEvent> TestCollector::DecodeFrame(const std::string& frame, const std::string& private_pem) {
  if (frame.size() < 4) return std::nullopt;
  CollectedEvent event;
  CodecStream* s = NewStream();
  SocketRequestPackage* socket_package = InitSocketRequestPackage();
  bool ok = SetStreamBuffer(s, frame.data() + 2, static_cast<int64_t>(frame.size()) - 4) == 0 &&
            DecodeSocketRequestPackageFields(&socket_package->base, s) == 0;
  std::string body;
  if (ok) {
    for (auto& [key, value] : MapEntriesAsText(socket_package->header)) event.header[key] = value;
    body = BytesToString(socket_package->body);
  }
  FreeSocketRequestPackage(socket_package);
  FreeStream(s);
  if (!ok) return std::nullopt;

  event.session_key = UnwrapSessionKey(event.header["vnt_key"], private_pem);
  // A session key that is not exactly 16 bytes rejects the frame before decryption is tried.
  if (event.session_key.size() != 16) return std::nullopt;
  auto plain = DecryptAndDecompress(body, event.session_key, kMaxFrame);
  if (!plain) return std::nullopt;

  RequestPackage* package = InitRequestPackage();
  EventRecord* record = InitEventRecord();
  s = NewStream();
  CodecStream* element = NewStream();
  const uint8_t* nested = nullptr;
  int32_t nested_length = 0;
  ok = SetStreamBuffer(s, plain->data(), static_cast<int64_t>(plain->size())) == 0 &&
       DecodeRequestPackageFields(&package->base, s) == 0 && ArraySize(package->events) == 1 &&
       ArrayElement(package->events, 0, &nested, &nested_length) == 0 &&
       SetStreamBuffer(element, nested, nested_length) == 0 && ReadStruct(element, &record->base, 0, true) == 0;
  if (ok) {
    event.app_key = BytesToString(package->app_key);
    event.event_code = BytesToString(record->event_code);
    event.event_time = record->event_time;
    for (auto& [key, value] : MapEntriesAsText(record->params)) event.params[key] = value;
  }
  FreeStream(element);
  FreeStream(s);
  FreeEventRecord(record);
  FreeRequestPackage(package);
  if (!ok) return std::nullopt;
  return event;
}

// Decodes with this collector's own key, not the key from UseTestUploadKey.
std::optional<CollectedEvent> TestCollector::DecodeFrame(const std::string& frame) const {
  return DecodeFrame(frame, private_pem_);
}

// Mirrors the request layering in reverse: a ResponsePackage goes under "detail" in an envelope,
// and the length-prefixed envelope is compressed and encrypted with `session_key`. That ciphertext
// becomes the socket response body, framed as a 2-byte total plus "\r\n". A 100-byte payload gives
// a total of 104, sent as 0x00 0x68.
std::string TestCollector::BuildReply(int result, const std::string& session_key) {
  ResponsePackage* response = NewResponsePackage();
  response->result = result;
  AssignBytes(response->message, "ok", 2);
  CodecStream* detail = NewStream();
  WriteStruct(detail, &response->base, 0);
  FreeResponsePackage(response);

  ReplyEnvelope* envelope = InitReplyEnvelope();
  MapAppend(envelope->data_map, "detail", 6, StreamData(detail), StreamLength(detail));
  FreeStream(detail);
  CodecStream* fields = NewStream();
  EncodeReplyEnvelopeFields(&envelope->base, fields);
  FreeReplyEnvelope(envelope);
  std::string plain;
  const uint32_t length = static_cast<uint32_t>(StreamLength(fields));
  // A 4-byte big-endian length of the envelope fields; 300 becomes 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8) plain += static_cast<char>((length >> shift) & 0xFF);
  plain += BytesOf(fields);
  FreeStream(fields);

  const std::string cipher = CompressAndEncrypt(plain, session_key).value_or("");
  SocketResponsePackage* socket_reply = NewSocketResponsePackage();
  AssignBytes(socket_reply->body, cipher.data(), static_cast<int64_t>(cipher.size()));
  CodecStream* payload = NewStream();
  EncodeSocketResponsePackageFields(&socket_reply->base, payload);
  FreeSocketResponsePackage(socket_reply);
  const size_t total = static_cast<size_t>(StreamLength(payload)) + 4;
  std::string frame;
  frame += static_cast<char>((total >> 8) & 0xFF);
  frame += static_cast<char>(total & 0xFF);
  frame += BytesOf(payload);
  frame += "\r\n";
  FreeStream(payload);
  return frame;
}

// Throws when no key, socket or pipe can be made. The acceptor thread starts last, once every
// field it reads is set.
TestCollector::TestCollector() {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_RSA_gen(1024));
  if (!key) throw std::runtime_error("test collector: no RSA key");
  private_pem_ = PemOf(key.get(), true);
  public_pem_ = PemOf(key.get(), false);

  int port = 0;
  listen_fd_ = ListenOnLoopback(64, &port, "test collector");
  port_ = static_cast<uint16_t>(port);
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("test collector: no wake pipe");
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TestCollector::~TestCollector() { Stop(); }

// stopped_ makes a second call a no-op. Setting closing_ releases workers in WaitUntilClosing, and
// the pipe byte wakes the acceptor's poll. The acceptor is joined before the workers so workers_
// stops growing before it is iterated.
void TestCollector::Stop() {
  if (stopped_) return;
  stopped_ = true;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  [[maybe_unused]] ssize_t n = ::write(wake_pipe_[1], "x", 1);
  acceptor_.join();
  for (auto& worker : workers_) worker.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

// Points uploads at this collector's port and public key through the environment.
void TestCollector::UseForUploads() const {
  ::setenv("KESTRIM_COLLECTOR_HOST", "127.0.0.1", 1);
  ::setenv("KESTRIM_COLLECTOR_PORT", std::to_string(port_).c_str(), 1);
  ::setenv("KESTRIM_UPLOAD_PUBLIC_KEY", public_pem_.c_str(), 1);
}

// Replaces any earlier script. Each accepted connection takes the next reply in order, and the
// default is used once the script is used up.
void TestCollector::Script(std::vector<CollectorReply> replies) {
  std::lock_guard lock(mutex_);
  script_.assign(replies.begin(), replies.end());
}

void TestCollector::SetDefaultReply(CollectorReply reply) {
  std::lock_guard lock(mutex_);
  default_reply_ = reply;
}

std::vector<CollectedEvent> TestCollector::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

size_t TestCollector::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

size_t TestCollector::last_request_bytes() const {
  std::lock_guard lock(mutex_);
  return last_request_bytes_;
}

// False when the timeout passes first; the counts only grow, so a later wait can still succeed.
bool TestCollector::WaitForEvents(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
}

bool TestCollector::WaitForConnections(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return connections_ >= count; });
}

bool TestCollector::WaitUntilClosing(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return closing_; });
}

void TestCollector::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    // A poll failure, such as an interrupt, is retried.
    if (::poll(fds, 2, -1) < 0) continue;
    // The pipe is checked before accept, so a connection still pending at Stop is never served.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    CollectorReply reply = default_reply_;
    if (!script_.empty()) {
      reply = script_.front();
      script_.pop_front();
    }
    ++connections_;
    changed_.notify_all();
    workers_.emplace_back([this, fd, reply] { Serve(fd, reply); });
  }
}

// The event is recorded before the reply, so a test that waits for events can see it even when the
// reply is delayed or never sent.
void TestCollector::Serve(int fd, CollectorReply reply) {
  if (reply.kind == CollectorReply::kRefuse) {
    // A zero linger makes close send a reset, so the client sees the connection reset rather than
    // a normal end.
    linger hard{1, 0};  // close with a reset
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    ::close(fd);
    return;
  }
  const std::string request = ReadRequest(fd);
  std::optional<CollectedEvent> event = DecodeFrame(request);
  {
    std::lock_guard lock(mutex_);
    // The raw byte count is kept even when the frame could not be decoded.
    last_request_bytes_ = request.size();
    if (event) events_.push_back(*event);
  }
  changed_.notify_all();
  // An undecodable request still gets a reply, built with a key of sixteen '0' characters.
  const std::string key = event ? event->session_key : std::string(16, '0');
  switch (reply.kind) {
    case CollectorReply::kResult: SendAll(fd, BuildReply(reply.result, key)); break;
    case CollectorReply::kCloseEmpty: break;
    case CollectorReply::kGarbage: {
      // A 2-byte length of 16 followed by text that is no reply. The string is built with an
      // explicit length so its leading zero byte is kept and the final NUL is dropped.
      static constexpr char kGarbage[] = "\x00\x10garbage, not a reply\r\n";
      SendAll(fd, std::string(kGarbage, sizeof(kGarbage) - 1));
      break;
    }
    case CollectorReply::kHangOpen:
      // Sends `raw`, then holds the socket open until Stop, or at most an hour.
      SendAll(fd, reply.raw);
      WaitUntilClosing(std::chrono::hours(1));
      break;
    case CollectorReply::kDelay:
      // Replies after the delay unless Stop came first; in that case the socket closes with no
      // reply.
      if (!WaitUntilClosing(reply.delay)) SendAll(fd, BuildReply(reply.result, key));
      break;
    case CollectorReply::kRaw: SendAll(fd, reply.raw); break;
    case CollectorReply::kRefuse: break;
  }
  ::close(fd);
}

}  // namespace testing_support
