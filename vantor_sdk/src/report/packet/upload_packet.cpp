/*
 * Turns one event code and its parameters into one framed upload, and provides the codec glue for
 * the three record types involved. BuildRequestPackage encodes an EventRecord into its own stream
 * and appends those bytes as the single element of a RequestPackage's events array.
 * SerializeRequestPackage encodes that package to plaintext and frees it. EncodeUploadPacket then
 * compresses and encrypts the plaintext, carries it with a fixed header map in a
 * SocketRequestPackage, and frames it. Each Init function callocs a record, sets its type name and
 * encode/decode callbacks and allocates every pointer member, or frees the partial record and
 * returns null; the matching Free releases them all.
 */
#include "vantor_sdk/src/report/packet/upload_packet.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <limits>

#include "platform/clock.h"
#include "vantor_sdk/src/report/crypto/upload_crypto.h"
#include "vantor_sdk/src/report/utils/debug_log.h"

namespace Vantor {
namespace {

// Copied by FillRequestPackage into the sdk_version and platform fields of every request package.
constexpr char kSdkVersion[] = "1.1.2.3";
constexpr char kPlatform[] = "win";

// Writes the CodecBytes' data and length as a string field under the given tag; returns the codec
// status, 0 on success.
int PutString(CodecStream* s, const CodecBytes* b, uint8_t tag) { return WriteString(s, b->data, b->length, tag); }

// Copies the text into the CodecBytes; 0 on success, as AssignBytes reports it.
int PutText(CodecBytes* b, std::string_view text) { return AssignBytes(b, text.data(), static_cast<int64_t>(text.size())); }

// Every pointer allocated, else false.
template <typename... P>
bool AllMade(P*... p) {
  // A fold over &&: evaluation stops at the first null pointer.
  return ((p != nullptr) && ...);
}

// A complete encoded string field (key or value of a map read off the wire) as text.
std::string RawFieldText(const uint8_t* field, int32_t length) {
  // The field is a complete encoded string with its own head, so PeekHead reads the tag that
  // ReadString must then match.
  CodecStream* s = NewStream();
  std::string text;
  uint8_t type, tag;
  int head_length;
  CodecBytes* out = NewBytes();
  // Any failure (allocation, buffer setup, a head that is not a string) leaves the text empty.
  if (s != nullptr && out != nullptr && SetStreamBuffer(s, field, length) == 0 &&
      PeekHead(s, &type, &tag, &head_length) == 0 && ReadString(s, out, tag, true) == 0) {
    text = BytesToString(out);
  }
  // Both are released on every path, including after a failed read.
  FreeBytes(out);
  FreeStream(s);
  return text;
}

}  // namespace

std::string BytesToString(const CodecBytes* bytes) {
  // A null pointer or a non-positive length gives an empty string, so a negative length never
  // reaches the size_t cast.
  if (bytes == nullptr || bytes->length <= 0) return {};
  return std::string(reinterpret_cast<const char*>(bytes->data), static_cast<size_t>(bytes->length));
}

std::vector<std::pair<std::string, std::string>> MapEntriesAsText(const CodecMap* map) {
  std::vector<std::pair<std::string, std::string>> entries;
  // Entries are visited in stored order; if a key or value cannot be fetched the walk ends,
  // keeping only the entries before it.
  for (int i = 0; i < MapSize(map); ++i) {
    const uint8_t *key, *value;
    int32_t key_length, value_length;
    if (ArrayElement(map->keys, i, &key, &key_length) != 0 || ArrayElement(map->values, i, &value, &value_length) != 0) {
      break;
    }
    // Key and value are decoded separately; a part that is not a string comes out empty, but the
    // pair is still kept.
    entries.emplace_back(RawFieldText(key, key_length), RawFieldText(value, value_length));
  }
  return entries;
}

// ---- event.EventRecord ----

EventRecord* InitEventRecord() {
  // calloc zeroes the record, so members not set here, such as field4 and event_time, start at 0.
  auto* r = static_cast<EventRecord*>(std::calloc(1, sizeof(EventRecord)));
  if (r == nullptr) return nullptr;
  r->base.type_name = CopyTypeName("event.EventRecord");
  r->base.encode = EncodeEventRecordFields;
  r->base.decode = DecodeEventRecordFields;
  r->field0 = NewBytes();
  r->field1 = NewBytes();
  r->field2 = NewBytes();
  r->event_code = NewBytes();
  r->params = NewMap("string");
  r->field6 = NewBytes();
  // field8 and field9 start at 1 rather than the 0 that calloc gives.
  r->field8 = 1;
  r->field9 = 1;
  r->field10 = NewBytes();
  // A single failed allocation discards the whole record; FreeEventRecord is handed the partly
  // built record to release what was made.
  if (!AllMade(r->base.type_name, r->field0, r->field1, r->field2, r->event_code, r->params, r->field6, r->field10)) {
    FreeEventRecord(r);
    return nullptr;
  }
  return r;
}

// Fields are written in tag order 0 to 10. The first non-zero status is returned, leaving the
// stream partly written. Decoding must read the same tags with the same types.
int EncodeEventRecordFields(const CodecRecord* record, CodecStream* out) {
  if (record == nullptr || out == nullptr) return kCodecMissingArgument;
  const auto* r = reinterpret_cast<const EventRecord*>(record);
  int rc;
  if ((rc = PutString(out, r->field0, 0)) != 0) return rc;
  if ((rc = PutString(out, r->field1, 1)) != 0) return rc;
  if ((rc = PutString(out, r->field2, 2)) != 0) return rc;
  if ((rc = PutString(out, r->event_code, 3)) != 0) return rc;
  if ((rc = WriteInt32(out, r->field4, 4)) != 0) return rc;
  if ((rc = WriteMap(out, r->params, 5)) != 0) return rc;
  // field6 is written as a byte vector, not a string, from its raw data and length.
  if ((rc = WriteByteVector(out, r->field6->data, r->field6->length, 6)) != 0) return rc;
  if ((rc = WriteInt64(out, r->event_time, 7)) != 0) return rc;
  if ((rc = WriteChar(out, r->field8, 8)) != 0) return rc;
  if ((rc = WriteShort(out, r->field9, 9)) != 0) return rc;
  return PutString(out, r->field10, 10);
}

// Reads in the order Encode writes. The fourth argument is true only for event_code (tag 3) and
// event_time (tag 7).
int DecodeEventRecordFields(CodecRecord* record, CodecStream* in) {
  if (record == nullptr || in == nullptr) return kCodecMissingArgument;
  auto* r = reinterpret_cast<EventRecord*>(record);
  int rc;
  if ((rc = ReadString(in, r->field0, 0, false)) != 0) return rc;
  if ((rc = ReadString(in, r->field1, 1, false)) != 0) return rc;
  if ((rc = ReadString(in, r->field2, 2, false)) != 0) return rc;
  if ((rc = ReadString(in, r->event_code, 3, true)) != 0) return rc;
  if ((rc = ReadInt32(in, &r->field4, 4, false)) != 0) return rc;
  if ((rc = ReadMap(in, r->params, 5, false)) != 0) return rc;
  if ((rc = ReadByteVector(in, r->field6, 6, false)) != 0) return rc;
  if ((rc = ReadInt64(in, &r->event_time, 7, true)) != 0) return rc;
  if ((rc = ReadChar(in, &r->field8, 8, false)) != 0) return rc;
  if ((rc = ReadShort(in, &r->field9, 9, false)) != 0) return rc;
  return ReadString(in, r->field10, 10, false);
}

// Releases the type name and every owned buffer and map, then the record itself; the scalar
// members need no release.
void FreeEventRecord(EventRecord* r) {
  if (r == nullptr) return;
  std::free(r->base.type_name);
  FreeBytes(r->field0);
  FreeBytes(r->field1);
  FreeBytes(r->field2);
  FreeBytes(r->event_code);
  FreeMap(r->params);
  FreeBytes(r->field6);
  FreeBytes(r->field10);
  std::free(r);
}

// ---- common.RequestPackage ----

RequestPackage* InitRequestPackage() {
  auto* p = static_cast<RequestPackage*>(std::calloc(1, sizeof(RequestPackage)));
  if (p == nullptr) return nullptr;
  p->base.type_name = CopyTypeName("common.RequestPackage");
  p->base.encode = EncodeRequestPackageFields;
  p->base.decode = DecodeRequestPackageFields;
  p->app_key = NewBytes();
  p->field2 = NewBytes();
  p->sdk_version = NewBytes();
  p->events = NewArray("event.EventRecord");
  p->field5 = NewBytes();
  p->field6 = NewMap("string");
  p->field7 = NewBytes();
  p->field8 = NewBytes();
  p->field9 = NewBytes();
  p->platform = NewBytes();
  // One null among the eleven allocations discards the package.
  if (!AllMade(p->base.type_name, p->app_key, p->field2, p->sdk_version, p->events, p->field5, p->field6, p->field7,
               p->field8, p->field9, p->platform)) {
    FreeRequestPackage(p);
    return nullptr;
  }
  return p;
}

// Sets version 2 and copies the configured app key and the fixed version and platform texts. The
// first failing copy's status is returned, and later fields are left unset. The app key is
// whatever configuration is in force at call time.
int FillRequestPackage(RequestPackage* p) {
  if (p == nullptr) return kCodecMissingArgument;
  p->version = 2;
  int rc;
  if ((rc = PutText(p->app_key, ConfigInForce().app_key)) != 0) return rc;
  if ((rc = PutText(p->sdk_version, kSdkVersion)) != 0) return rc;
  return PutText(p->platform, kPlatform);
}

// Tag 4 carries the nested event encodings that BuildRequestPackage appended, not EventRecord
// structs.
int EncodeRequestPackageFields(const CodecRecord* record, CodecStream* out) {
  if (record == nullptr || out == nullptr) return kCodecMissingArgument;
  const auto* p = reinterpret_cast<const RequestPackage*>(record);
  int rc;
  if ((rc = WriteInt32(out, p->version, 0)) != 0) return rc;
  if ((rc = PutString(out, p->app_key, 1)) != 0) return rc;
  if ((rc = PutString(out, p->field2, 2)) != 0) return rc;
  if ((rc = PutString(out, p->sdk_version, 3)) != 0) return rc;
  if ((rc = WriteVector(out, p->events, 4)) != 0) return rc;
  if ((rc = PutString(out, p->field5, 5)) != 0) return rc;
  if ((rc = WriteMap(out, p->field6, 6)) != 0) return rc;
  if ((rc = PutString(out, p->field7, 7)) != 0) return rc;
  if ((rc = PutString(out, p->field8, 8)) != 0) return rc;
  if ((rc = PutString(out, p->field9, 9)) != 0) return rc;
  return PutString(out, p->platform, 10);
}

// The fourth argument is true only for version, app_key and events.
int DecodeRequestPackageFields(CodecRecord* record, CodecStream* in) {
  if (record == nullptr || in == nullptr) return kCodecMissingArgument;
  auto* p = reinterpret_cast<RequestPackage*>(record);
  int rc;
  if ((rc = ReadInt32(in, &p->version, 0, true)) != 0) return rc;
  if ((rc = ReadString(in, p->app_key, 1, true)) != 0) return rc;
  if ((rc = ReadString(in, p->field2, 2, false)) != 0) return rc;
  if ((rc = ReadString(in, p->sdk_version, 3, false)) != 0) return rc;
  if ((rc = ReadVector(in, p->events, 4, true)) != 0) return rc;
  if ((rc = ReadString(in, p->field5, 5, false)) != 0) return rc;
  if ((rc = ReadMap(in, p->field6, 6, false)) != 0) return rc;
  if ((rc = ReadString(in, p->field7, 7, false)) != 0) return rc;
  if ((rc = ReadString(in, p->field8, 8, false)) != 0) return rc;
  if ((rc = ReadString(in, p->field9, 9, false)) != 0) return rc;
  return ReadString(in, p->platform, 10, false);
}

void FreeRequestPackage(RequestPackage* p) {
  if (p == nullptr) return;
  std::free(p->base.type_name);
  FreeBytes(p->app_key);
  FreeBytes(p->field2);
  FreeBytes(p->sdk_version);
  FreeArray(p->events);
  FreeBytes(p->field5);
  FreeMap(p->field6);
  FreeBytes(p->field7);
  FreeBytes(p->field8);
  FreeBytes(p->field9);
  FreeBytes(p->platform);
  std::free(p);
}

// ---- common.SocketRequestPackage ----

SocketRequestPackage* InitSocketRequestPackage() {
  auto* p = static_cast<SocketRequestPackage*>(std::calloc(1, sizeof(SocketRequestPackage)));
  if (p == nullptr) return nullptr;
  p->base.type_name = CopyTypeName("common.SocketRequestPackage");
  p->base.encode = EncodeSocketRequestPackageFields;
  p->base.decode = DecodeSocketRequestPackageFields;
  p->header = NewMap("string");
  p->body = NewBytes();
  if (!AllMade(p->base.type_name, p->header, p->body)) {
    FreeSocketRequestPackage(p);
    return nullptr;
  }
  return p;
}

// Only two fields: the header map under tag 0 and the body byte vector under tag 1, which holds
// the ciphertext.
int EncodeSocketRequestPackageFields(const CodecRecord* record, CodecStream* out) {
  if (record == nullptr || out == nullptr) return kCodecMissingArgument;
  const auto* p = reinterpret_cast<const SocketRequestPackage*>(record);
  int rc;
  if ((rc = WriteMap(out, p->header, 0)) != 0) return rc;
  return WriteByteVector(out, p->body->data, p->body->length, 1);
}

int DecodeSocketRequestPackageFields(CodecRecord* record, CodecStream* in) {
  if (record == nullptr || in == nullptr) return kCodecMissingArgument;
  auto* p = reinterpret_cast<SocketRequestPackage*>(record);
  int rc;
  if ((rc = ReadMap(in, p->header, 0, true)) != 0) return rc;
  return ReadByteVector(in, p->body, 1, true);
}

void FreeSocketRequestPackage(SocketRequestPackage* p) {
  if (p == nullptr) return;
  std::free(p->base.type_name);
  FreeMap(p->header);
  FreeBytes(p->body);
  std::free(p);
}

// ---- building ----

int64_t GetEventTime(const ParamMap& params) {
  // The current wall time in ms is the answer when event_time is absent, has no digits after
  // optional spaces and a sign, or overflows int64.
  const int64_t now = platform::WallNowMs();
  auto it = params.find("event_time");
  if (it == params.end()) return now;
  const std::string& text = it->second;
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Accumulate towards the sign so that the 64-bit minimum is reachable.
  int64_t value = 0;
  bool digits = false;
  // Parsing stops at the first non-digit, so trailing text is ignored: " -12ab" gives -12.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int d = text[i] - '0';
    digits = true;
    if (negative) {
      // This checks value*10 - d >= min without overflowing. For "-9223372036854775808" the last
      // step has value -922337203685477580 and d 8. The bound is (min+8)/10 = -922337203685477580,
      // so the check passes and the result is exactly min.
      if (value < (std::numeric_limits<int64_t>::min() + d) / 10) return now;
      value = value * 10 - d;
    } else {
      // For "9223372036854775808" the last step has value 922337203685477580 and d 8. The bound is
      // (max-8)/10 = 922337203685477579, which value exceeds, so the current time is returned.
      if (value > (std::numeric_limits<int64_t>::max() - d) / 10) return now;
      value = value * 10 + d;
    }
  }
  // An empty value or a lone "+" has no digits and gives the current time.
  return digits ? value : now;
}

std::string EscapeParamValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      // A NUL ends the value; it and everything after it are dropped.
      case '\0': return out;
      case '\r':
      case '\n': out += ' '; break;
      // Only &, +, = and | are percent-encoded, in upper-case hex; '%' itself passes through, so
      // "a=b%" becomes "a%3Db%".
      case '&': out += "%26"; break;
      case '+': out += "%2B"; break;
      case '=': out += "%3D"; break;
      case '|': out += "%7C"; break;
      default: out += c;
    }
  }
  return out;
}

RequestPackage* BuildRequestPackage(const std::string& event_code, const ParamMap& params) {
  EventRecord* event = InitEventRecord();
  CodecStream* nested = NewStream();
  RequestPackage* package = nullptr;
  // ok gates every later step; the event code is copied first.
  bool ok = event != nullptr && nested != nullptr && PutText(event->event_code, event_code) == 0;
  if (ok) {
    event->event_time = GetEventTime(params);
    // Every parameter, event_time included, also goes into the map in ParamMap's iteration order.
    // Values are escaped; keys are not.
    for (const auto& [key, value] : params) {
      const std::string escaped = EscapeParamValue(value);
      if (MapAppend(event->params, key.data(), static_cast<int64_t>(key.size()), escaped.data(),
                    static_cast<int64_t>(escaped.size())) != 0) {
        ok = false;
        break;
      }
    }
  }
  // The event is encoded as a tag-0 struct into its own stream. Those bytes, not the record,
  // become the events element, which is why the record can be freed below on every path.
  ok = ok && WriteStruct(nested, &event->base, 0) == 0;
  if (ok) {
    package = InitRequestPackage();
    ok = package != nullptr && FillRequestPackage(package) == 0 &&
         AppendElement(package->events, StreamData(nested), StreamLength(nested)) == 0;
  }
  // The event and the nested stream are temporaries freed on every path. On failure, any partly
  // filled package is freed too.
  FreeEventRecord(event);
  FreeStream(nested);
  if (!ok) {
    FreeRequestPackage(package);
    return nullptr;
  }
  return package;
}

std::optional<std::string> SerializeRequestPackage(RequestPackage* package) {
  if (package == nullptr) return std::nullopt;
  CodecStream* s = NewStream();
  std::optional<std::string> out;
  // Only the fields are encoded, with no struct head in front, so the plaintext starts at tag 0.
  if (s != nullptr && EncodeRequestPackageFields(&package->base, s) == 0) {
    out.emplace(reinterpret_cast<const char*>(StreamData(s)), static_cast<size_t>(StreamLength(s)));
  }
  FreeStream(s);
  // The package is freed whether or not encoding succeeded; the caller must not touch it
  // afterwards.
  FreeRequestPackage(package);
  return out;
}

SocketRequestPackage* BuildSocketRequestPackage(std::string_view ciphertext) {
  SocketRequestPackage* p = InitSocketRequestPackage();
  if (p == nullptr) return nullptr;
  // The first call to GetSessionKeyPair creates the pair, so building the first packet may be what
  // generates and wraps the key.
  const std::string& wrapped = GetSessionKeyPair().wrapped;
  // Seven fixed header entries in this order; only vnt_key varies, and it stays the same for the
  // whole process.
  const std::pair<std::string_view, std::string_view> header[] = {
      {"sdk_platform", "2"}, {"encr_type", "rsapost"}, {"version", "v2"},    {"cmd", "request_v2"},
      {"vnt_key", wrapped},  {"zep_version", "3.0"},   {"TYPE_COMPRESS", "2"},
  };
  // Any failed append frees the package and gives null.
  for (const auto& [key, value] : header) {
    if (MapAppend(p->header, key.data(), static_cast<int64_t>(key.size()), value.data(),
                  static_cast<int64_t>(value.size())) != 0) {
      FreeSocketRequestPackage(p);
      return nullptr;
    }
  }
  if (AssignBytes(p->body, ciphertext.data(), static_cast<int64_t>(ciphertext.size())) != 0) {
    FreeSocketRequestPackage(p);
    return nullptr;
  }
  return p;
}

std::optional<std::string> FrameSocketRequest(const SocketRequestPackage* package) {
  if (package == nullptr) return std::nullopt;
  CodecStream* s = NewStream();
  if (s == nullptr) return std::nullopt;
  std::optional<std::string> frame;
  if (EncodeSocketRequestPackageFields(&package->base, s) == 0) {
    // The total counts the 2-byte prefix and the trailing CR LF as well as the payload. A 100-byte
    // encoding gives 104, written as bytes 0x00 0x68.
    const int64_t total = static_cast<int64_t>(StreamLength(s)) + 4;
    // Anything over 65,535 cannot be carried by the 16-bit prefix, so it is logged and no frame is
    // returned.
    if (total > kMaxFrameLength) {
      DebugLog(kLogError, "upload packet too large, frame size: " + std::to_string(total));
    } else {
      std::string out;
      out.reserve(static_cast<size_t>(total));
      out += static_cast<char>((total >> 8) & 0xFF);
      out += static_cast<char>(total & 0xFF);
      out.append(reinterpret_cast<const char*>(StreamData(s)), static_cast<size_t>(StreamLength(s)));
      out += "\r\n";
      frame = std::move(out);
    }
  }
  FreeStream(s);
  return frame;
}

bool EncodeUploadPacket(const std::string& event_code, const ParamMap& params, std::string& out) {
  // An empty event code is refused before any allocation.
  if (event_code.empty()) return false;
  // SerializeRequestPackage takes ownership of the built package and returns nothing when it is
  // null.
  auto plaintext = SerializeRequestPackage(BuildRequestPackage(event_code, params));
  if (!plaintext) return false;
  auto ciphertext = CompressAndEncrypt(*plaintext);
  // Each intermediate is dropped as soon as the next stage has been made, so plaintext, ciphertext
  // and packet are not all held at once.
  plaintext.reset();
  if (!ciphertext) return false;
  SocketRequestPackage* socket_package = BuildSocketRequestPackage(*ciphertext);
  ciphertext.reset();
  auto frame = FrameSocketRequest(socket_package);
  // FreeSocketRequestPackage returns at once on null, so this call is also correct when the build
  // failed.
  FreeSocketRequestPackage(socket_package);
  if (!frame) {
    return false;
  }
  // out is assigned only on success.
  out = std::move(*frame);
  return true;
}

}  // namespace Vantor
