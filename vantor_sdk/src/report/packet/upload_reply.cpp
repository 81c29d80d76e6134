/*
 * Decodes the collector's reply to an upload in two stages, and supplies codec records for both.
 * DecodeUploadReply drops the 2-byte length prefix and the 2-byte trailer and decodes a
 * SocketResponsePackage, keeping any fields read before an error. DecodeResponsePackage decrypts
 * and inflates that package's body and decodes it as a ReplyEnvelope: a 4-byte big-endian length,
 * then tagged fields. It then finds the "detail" entry in the envelope's string-to-bytes map and
 * reads a ResponsePackage struct from it. That map has its own reader and writer, because its
 * values are byte vectors and an unreadable entry part becomes empty instead of failing the map.
 */
#include "vantor_sdk/src/report/packet/upload_reply.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "vantor_sdk/src/report/crypto/upload_crypto.h"

namespace Vantor {
namespace {

template <typename... P>
bool AllMade(P*... p) {
  return ((p != nullptr) && ...);
}

// Moves past one complete field.
int SkipWholeField(CodecStream* s) {
  uint8_t type, tag;
  int head_length;
  // PeekHead reads the head without consuming it, so the position is moved past the head by hand
  // before SkipField skips the body of that type.
  int rc = PeekHead(s, &type, &tag, &head_length);
  if (rc != 0) return rc;
  s->position += static_cast<uint32_t>(head_length);
  return SkipField(s, type);
}

// Reads one entry part; on a failed read the field is skipped whole and `out` emptied.
int ReadEntryPart(CodecStream* s, CodecBytes* out, uint8_t tag, bool byte_vector) {
  // A failed read may already have consumed part of the field. Rewinding to the start lets the
  // whole field be skipped, so the next part begins on a field boundary.
  const uint32_t start = s->position;
  const int rc = byte_vector ? ReadByteVector(s, out, tag, true) : ReadString(s, out, tag, true);
  if (rc == 0) return 0;
  // Emptying out makes the entry carry an empty key or value rather than stale bytes from the
  // previous entry.
  AssignBytes(out, nullptr, 0);
  s->position = start;
  // The entry fails only if the field cannot even be skipped.
  return SkipWholeField(s);
}

}  // namespace

// ---- common.SocketResponsePackage ----

SocketResponsePackage* NewSocketResponsePackage() {
  auto* p = static_cast<SocketResponsePackage*>(std::calloc(1, sizeof(SocketResponsePackage)));
  if (p == nullptr) return nullptr;
  p->base.type_name = CopyTypeName("common.SocketResponsePackage");
  p->base.encode = EncodeSocketResponsePackageFields;
  p->base.decode = DecodeSocketResponsePackageFields;
  p->header = NewMap("string");
  p->body = NewBytes();
  p->message = NewBytes();
  if (!AllMade(p->base.type_name, p->header, p->body, p->message)) {
    FreeSocketResponsePackage(p);
    return nullptr;
  }
  return p;
}

// Tags 0 to 3: code, header map, body byte vector, message string.
int EncodeSocketResponsePackageFields(const CodecRecord* record, CodecStream* out) {
  if (record == nullptr || out == nullptr) return kCodecMissingArgument;
  const auto* p = reinterpret_cast<const SocketResponsePackage*>(record);
  int rc;
  if ((rc = WriteInt32(out, p->code, 0)) != 0) return rc;
  if ((rc = WriteMap(out, p->header, 1)) != 0) return rc;
  if ((rc = WriteByteVector(out, p->body->data, p->body->length, 2)) != 0) return rc;
  return WriteString(out, p->message->data, p->message->length, 3);
}

// The fourth argument is true for code, header and body, and false for message.
int DecodeSocketResponsePackageFields(CodecRecord* record, CodecStream* in) {
  if (record == nullptr || in == nullptr) return kCodecMissingArgument;
  auto* p = reinterpret_cast<SocketResponsePackage*>(record);
  int rc;
  if ((rc = ReadInt32(in, &p->code, 0, true)) != 0) return rc;
  if ((rc = ReadMap(in, p->header, 1, true)) != 0) return rc;
  if ((rc = ReadByteVector(in, p->body, 2, true)) != 0) return rc;
  return ReadString(in, p->message, 3, false);
}

void FreeSocketResponsePackage(SocketResponsePackage* p) {
  if (p == nullptr) return;
  std::free(p->base.type_name);
  FreeMap(p->header);
  FreeBytes(p->body);
  FreeBytes(p->message);
  std::free(p);
}

// ---- reply envelope ----

ReplyEnvelope* InitReplyEnvelope() {
  // No decode callback is set; decoding goes through DecodeReplyEnvelope, which also handles the
  // 4-byte length in front.
  auto* e = static_cast<ReplyEnvelope*>(std::calloc(1, sizeof(ReplyEnvelope)));
  if (e == nullptr) return nullptr;
  e->base.type_name = CopyTypeName("common.ReplyEnvelope");
  e->base.encode = EncodeReplyEnvelopeFields;
  // field1 starts at 2; other scalars are 0 from calloc.
  e->field1 = 2;
  e->field5 = NewBytes();
  e->field6 = NewBytes();
  e->data = NewBytes();
  e->field9 = NewMap("string");
  e->field10 = NewMap("string");
  // data_map has byte-list values and is filled from the bytes of data by ReadStringBytesMap.
  e->data_map = NewMap("list<char>");
  if (!AllMade(e->base.type_name, e->field5, e->field6, e->data, e->field9, e->field10, e->data_map)) {
    FreeReplyEnvelope(e);
    return nullptr;
  }
  return e;
}

// data_map is first encoded into a side stream as a tag-0 map, and those bytes go out as the tag-7
// byte vector, mirroring how DecodeReplyEnvelope reads them. The 4-byte length is not written
// here. The chained rc stops later writes after the first failure, and the side stream is freed on
// every path.
int EncodeReplyEnvelopeFields(const CodecRecord* record, CodecStream* out) {
  if (record == nullptr || out == nullptr) return kCodecMissingArgument;
  const auto* e = reinterpret_cast<const ReplyEnvelope*>(record);
  CodecStream* data = NewStream();
  if (data == nullptr) return kCodecMissingArgument;
  int rc = WriteStringBytesMap(data, e->data_map, 0);
  if (rc == 0) rc = WriteShort(out, e->field1, 1);
  if (rc == 0) rc = WriteChar(out, e->field2, 2);
  if (rc == 0) rc = WriteInt32(out, e->field3, 3);
  if (rc == 0) rc = WriteInt32(out, e->field4, 4);
  if (rc == 0) rc = WriteString(out, e->field5->data, e->field5->length, 5);
  if (rc == 0) rc = WriteString(out, e->field6->data, e->field6->length, 6);
  if (rc == 0) rc = WriteByteVector(out, StreamData(data), StreamLength(data), 7);
  if (rc == 0) rc = WriteInt32(out, e->field8, 8);
  if (rc == 0) rc = WriteMap(out, e->field9, 9);
  if (rc == 0) rc = WriteMap(out, e->field10, 10);
  FreeStream(data);
  return rc;
}

int DecodeReplyEnvelope(ReplyEnvelope* e, const uint8_t* bytes, int64_t length) {
  if (e == nullptr || (bytes == nullptr && length > 0)) return kCodecMissingArgument;
  // Fewer than 4 bytes cannot hold the length prefix.
  if (length < 4) return kCodecMalformed;
  // Big-endian: bytes 00 00 01 2C give 300. The value is stored in e->length; the stream below
  // spans the remaining length - 4 bytes.
  e->length = (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
              (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
  CodecStream* s = NewStream();
  CodecStream* data = NewStream();
  int rc = (s == nullptr || data == nullptr) ? kCodecMissingArgument : SetStreamBuffer(s, bytes + 4, length - 4);
  if (rc == 0) rc = ReadShort(s, &e->field1, 1, true);
  if (rc == 0) rc = ReadChar(s, &e->field2, 2, false);
  if (rc == 0) rc = ReadInt32(s, &e->field3, 3, false);
  if (rc == 0) rc = ReadInt32(s, &e->field4, 4, true);
  if (rc == 0) rc = ReadString(s, e->field5, 5, true);
  if (rc == 0) rc = ReadString(s, e->field6, 6, true);
  if (rc == 0) rc = ReadByteVector(s, e->data, 7, true);
  if (rc == 0) rc = ReadInt32(s, &e->field8, 8, false);
  if (rc == 0) rc = ReadMap(s, e->field9, 9, false);
  if (rc == 0) rc = ReadMap(s, e->field10, 10, false);
  // Once tag 7 is read, its bytes are decoded again as the nested string-to-bytes map into
  // data_map.
  if (rc == 0) rc = SetStreamBuffer(data, e->data->data, e->data->length);
  if (rc == 0) rc = ReadStringBytesMap(data, e->data_map);
  FreeStream(s);
  FreeStream(data);
  return rc;
}

void FreeReplyEnvelope(ReplyEnvelope* e) {
  if (e == nullptr) return;
  std::free(e->base.type_name);
  FreeBytes(e->field5);
  FreeBytes(e->field6);
  FreeBytes(e->data);
  FreeMap(e->field9);
  FreeMap(e->field10);
  FreeMap(e->data_map);
  std::free(e);
}

int ReadStringBytesMap(CodecStream* s, CodecMap* map) {
  if (s == nullptr || map == nullptr) return kCodecMissingArgument;
  // SeekField looks for tag 0; an absent map is not an error and leaves map unchanged.
  int rc = SeekField(s, 0, false);
  if (rc == kCodecAbsent) return kCodecOk;
  if (rc != 0) return rc;
  if (s->head[0] != kTypeMap) {
    SetCodecError(s, "read 'map' type mismatch, tag: %d, get type: %d.", 0, s->head[0]);
    return kCodecMalformed;
  }
  int32_t count = 0;
  // The entry count is an int32 field with tag 0 that follows the map head; a negative count is
  // rejected below.
  if ((rc = ReadInt32(s, &count, 0, true)) != 0) return rc;
  if (count < 0) {
    SetCodecError(s, "invalid map, tag: %d, size: %d", 0, count);
    return kCodecMalformed;
  }
  CodecBytes* key = NewBytes();
  CodecBytes* value = NewBytes();
  if (key == nullptr || value == nullptr) rc = kCodecMissingArgument;
  // Each entry is a string key under tag 0, then a byte-vector value under tag 1. The loop stops
  // on a failed allocation, a part that cannot even be skipped, or a failed append.
  for (int32_t i = 0; rc == 0 && i < count; ++i) {
    rc = ReadEntryPart(s, key, 0, false);
    if (rc == 0) rc = ReadEntryPart(s, value, 1, true);
    if (rc == 0) rc = MapAppend(map, key->data, key->length, value->data, value->length);
  }
  FreeBytes(key);
  FreeBytes(value);
  return rc;
}

// Writes the layout the reader expects: a map head with the caller's tag, an int32 count under tag
// 0, then for each entry the key as a string under tag 0 and the value as a byte vector under tag
// 1.
int WriteStringBytesMap(CodecStream* out, const CodecMap* map, uint8_t tag) {
  if (out == nullptr || map == nullptr) return kCodecMissingArgument;
  int rc = WriteHead(out, kTypeMap, tag);
  if (rc == 0) rc = WriteInt32(out, MapSize(map), 0);
  for (int i = 0; rc == 0 && i < MapSize(map); ++i) {
    const uint8_t *key, *value;
    int32_t key_length, value_length;
    rc = ArrayElement(map->keys, i, &key, &key_length);
    if (rc == 0) rc = ArrayElement(map->values, i, &value, &value_length);
    if (rc == 0) rc = WriteString(out, key, key_length, 0);
    if (rc == 0) rc = WriteByteVector(out, value, value_length, 1);
  }
  return rc;
}

// Compares key bytes exactly and returns the first match, so a later duplicate key is never found.
// value and length are meaningful only when it returns true.
bool FindMapValue(const CodecMap* map, std::string_view key, const uint8_t** value, int32_t* length) {
  for (int i = 0; i < MapSize(map); ++i) {
    const uint8_t* k;
    int32_t k_length;
    if (ArrayElement(map->keys, i, &k, &k_length) != 0) return false;
    if (static_cast<size_t>(k_length) == key.size() && std::memcmp(k, key.data(), key.size()) == 0) {
      return ArrayElement(map->values, i, value, length) == 0;
    }
  }
  return false;
}

// ---- common.ResponsePackage ----

ResponsePackage* NewResponsePackage() {
  auto* p = static_cast<ResponsePackage*>(std::calloc(1, sizeof(ResponsePackage)));
  if (p == nullptr) return nullptr;
  p->base.type_name = CopyTypeName("common.ResponsePackage");
  p->base.encode = EncodeResponsePackageFields;
  p->base.decode = DecodeResponsePackageFields;
  p->message = NewBytes();
  p->field3 = NewBytes();
  if (!AllMade(p->base.type_name, p->message, p->field3)) {
    FreeResponsePackage(p);
    return nullptr;
  }
  return p;
}

int EncodeResponsePackageFields(const CodecRecord* record, CodecStream* out) {
  if (record == nullptr || out == nullptr) return kCodecMissingArgument;
  const auto* p = reinterpret_cast<const ResponsePackage*>(record);
  int rc;
  if ((rc = WriteInt32(out, p->result, 0)) != 0) return rc;
  if ((rc = WriteString(out, p->message->data, p->message->length, 1)) != 0) return rc;
  if ((rc = WriteInt64(out, p->field2, 2)) != 0) return rc;
  return WriteString(out, p->field3->data, p->field3->length, 3);
}

// The fourth argument is true for all four fields.
int DecodeResponsePackageFields(CodecRecord* record, CodecStream* in) {
  if (record == nullptr || in == nullptr) return kCodecMissingArgument;
  auto* p = reinterpret_cast<ResponsePackage*>(record);
  int rc;
  if ((rc = ReadInt32(in, &p->result, 0, true)) != 0) return rc;
  if ((rc = ReadString(in, p->message, 1, true)) != 0) return rc;
  if ((rc = ReadInt64(in, &p->field2, 2, true)) != 0) return rc;
  return ReadString(in, p->field3, 3, true);
}

void FreeResponsePackage(ResponsePackage* p) {
  if (p == nullptr) return;
  std::free(p->base.type_name);
  FreeBytes(p->message);
  FreeBytes(p->field3);
  std::free(p);
}

// ---- decoding a reply ----

SocketResponsePackage* DecodeUploadReply(const uint8_t* bytes, int64_t length) {
  SocketResponsePackage* p = NewSocketResponsePackage();
  CodecStream* s = NewStream();
  if (p == nullptr || s == nullptr) {
    FreeSocketResponsePackage(p);
    FreeStream(s);
    return nullptr;
  }
  // The first two bytes are the length prefix and the last two the CR LF trailer, so the stream
  // spans length - 4 bytes from offset 2. A 104-byte frame yields 100 bytes of encoding. Null
  // bytes, or fewer than 4, leave the package as initialised.
  if (bytes != nullptr && length >= 4 && SetStreamBuffer(s, bytes + 2, length - 4) == 0) {
    // The status is ignored: fields read before a failure stay set and later ones keep their
    // initial values.
    DecodeSocketResponsePackageFields(&p->base, s);  // what was read is kept
  }
  FreeStream(s);
  // Null only when allocation failed; the caller owns the package and frees it with
  // FreeSocketResponsePackage.
  return p;
}

ResponsePackage* DecodeResponsePackage(const CodecBytes* body) {
  if (body == nullptr) return nullptr;
  // The body is decrypted and inflated by the one-argument overload; any failure there gives null
  // before anything else is allocated.
  auto plain = DecryptAndDecompress(
      std::string_view(reinterpret_cast<const char*>(body->data), static_cast<size_t>(body->length)));
  if (!plain) return nullptr;
  ReplyEnvelope* envelope = InitReplyEnvelope();
  CodecStream* s = NewStream();
  ResponsePackage* result = NewResponsePackage();
  const uint8_t* detail;
  int32_t detail_length;
  // Each step runs only if the previous one succeeded: decode the envelope, look up "detail" in
  // data_map, then read a tag-0 ResponsePackage struct from those bytes.
  bool ok = envelope != nullptr && s != nullptr && result != nullptr &&
            DecodeReplyEnvelope(envelope, reinterpret_cast<const uint8_t*>(plain->data()),
                                static_cast<int64_t>(plain->size())) == 0 &&
            FindMapValue(envelope->data_map, "detail", &detail, &detail_length) &&
            SetStreamBuffer(s, detail, detail_length) == 0 && ReadStruct(s, &result->base, 0, true) == 0;
  // detail points into the envelope's map, so the envelope is freed only after ReadStruct has
  // finished with it.
  FreeReplyEnvelope(envelope);
  FreeStream(s);
  if (!ok) {
    FreeResponsePackage(result);
    return nullptr;
  }
  return result;
}

}  // namespace Vantor
