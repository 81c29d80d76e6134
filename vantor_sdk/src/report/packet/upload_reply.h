// The collector's reply to one upload: a frame (2 length bytes, payload, 2 closing bytes; neither
// checked) whose payload is a common.SocketResponsePackage; its body, decrypted and
// decompressed, is a reply envelope whose data map holds, under "detail", the
// common.ResponsePackage with the result code (-1: the collector refused the upload).
#pragma once

#include <cstdint>
#include <string_view>

#include "vantor_sdk/src/report/codec/codec.h"

namespace Vantor {

struct SocketResponsePackage {
  CodecRecord base;
  int32_t code;        // tag 0
  CodecMap* header;    // tag 1, raw fields
  CodecBytes* body;    // tag 2, encrypted
  CodecBytes* message; // tag 3, optional
};

struct ReplyEnvelope {
  CodecRecord base;
  uint32_t length;     // the leading 4 bytes, not checked
  int16_t field1;      // 2
  int8_t field2;
  int32_t field3;
  int32_t field4;
  CodecBytes* field5;
  CodecBytes* field6;
  CodecBytes* data;    // tag 7: the data record
  int32_t field8;
  CodecMap* field9;
  CodecMap* field10;
  CodecMap* data_map;  // the data record's map: string keys, byte-vector values
};

// ResponsePackage::result of an upload the collector refused; any other number accepts it.
inline constexpr int32_t kUploadRefused = -1;

struct ResponsePackage {
  CodecRecord base;
  int32_t result;      // tag 0
  CodecBytes* message; // tag 1
  int64_t field2;      // tag 2
  CodecBytes* field3;  // tag 3
};

SocketResponsePackage* NewSocketResponsePackage();
int EncodeSocketResponsePackageFields(const CodecRecord* record, CodecStream* out);
int DecodeSocketResponsePackageFields(CodecRecord* record, CodecStream* in);
void FreeSocketResponsePackage(SocketResponsePackage* package);

ReplyEnvelope* InitReplyEnvelope();
// Reads the 4-byte length and the envelope's fields, then the data map out of tag 7.
int DecodeReplyEnvelope(ReplyEnvelope* envelope, const uint8_t* bytes, int64_t length);
int EncodeReplyEnvelopeFields(const CodecRecord* record, CodecStream* out);
void FreeReplyEnvelope(ReplyEnvelope* envelope);

ResponsePackage* NewResponsePackage();
int EncodeResponsePackageFields(const CodecRecord* record, CodecStream* out);
int DecodeResponsePackageFields(CodecRecord* record, CodecStream* in);
void FreeResponsePackage(ResponsePackage* package);

// The field with tag 0 as a map of string keys (tag 0) to byte vectors (tag 1). An entry whose
// key or value cannot be read is kept with an empty key or value.
int ReadStringBytesMap(CodecStream* in, CodecMap* map);
// Writes a map of string keys to byte vectors (the data record's form).
int WriteStringBytesMap(CodecStream* out, const CodecMap* map, uint8_t tag);
// The value of the first entry whose key is exactly `key`, or null.
bool FindMapValue(const CodecMap* map, std::string_view key, const uint8_t** value, int32_t* length);

// Never null except out of memory; a failure leaves the rest of the record empty.
SocketResponsePackage* DecodeUploadReply(const uint8_t* bytes, int64_t length);
// Null when the body does not lead to a complete response package.
ResponsePackage* DecodeResponsePackage(const CodecBytes* body);

}  // namespace Vantor
