// One analytics event as the bytes of one upload: an event.EventRecord inside a
// common.RequestPackage, compressed and encrypted under the session key, carried with the
// wrapped key in a common.SocketRequestPackage, framed as length (2 bytes, big-endian, whole
// frame), payload, CR LF.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantor_sdk/src/report/codec/codec.h"
#include "vantor_sdk/src/report/vantor_config.h"

namespace Vantor {

// The frame's length field has 16 bits: at most 65,535 bytes, a payload of at most 65,531.
inline constexpr int64_t kMaxFrameLength = 65535;

struct EventRecord {
  CodecRecord base;
  CodecBytes* field0;
  CodecBytes* field1;
  CodecBytes* field2;
  CodecBytes* event_code;  // tag 3
  int32_t field4;
  CodecMap* params;        // tag 5, values escaped
  CodecBytes* field6;      // byte vector
  int64_t event_time;      // tag 7, ms since 1970 UTC
  int8_t field8;
  int16_t field9;
  CodecBytes* field10;
};

struct RequestPackage {
  CodecRecord base;
  int32_t version;        // tag 0: 2
  CodecBytes* app_key;    // tag 1
  CodecBytes* field2;
  CodecBytes* sdk_version;  // tag 3: "1.1.2.3"
  CodecArray* events;     // tag 4: encoded nested event records
  CodecBytes* field5;
  CodecMap* field6;
  CodecBytes* field7;
  CodecBytes* field8;
  CodecBytes* field9;
  CodecBytes* platform;   // tag 10: "win"
};

struct SocketRequestPackage {
  CodecRecord base;
  CodecMap* header;  // tag 0
  CodecBytes* body;  // tag 1: the encrypted request package
};

EventRecord* InitEventRecord();
int EncodeEventRecordFields(const CodecRecord* record, CodecStream* out);
int DecodeEventRecordFields(CodecRecord* record, CodecStream* in);
void FreeEventRecord(EventRecord* record);

RequestPackage* InitRequestPackage();
int FillRequestPackage(RequestPackage* package);
int EncodeRequestPackageFields(const CodecRecord* record, CodecStream* out);
int DecodeRequestPackageFields(CodecRecord* record, CodecStream* in);
void FreeRequestPackage(RequestPackage* package);

SocketRequestPackage* InitSocketRequestPackage();
int EncodeSocketRequestPackageFields(const CodecRecord* record, CodecStream* out);
int DecodeSocketRequestPackageFields(CodecRecord* record, CodecStream* in);
void FreeSocketRequestPackage(SocketRequestPackage* package);

// Builds the frame into `out`; false (out untouched) on an empty event code, a failed step or
// a frame that does not fit the 16-bit length.
bool EncodeUploadPacket(const std::string& event_code, const ParamMap& params, std::string& out);

RequestPackage* BuildRequestPackage(const std::string& event_code, const ParamMap& params);
// Encodes the package's fields and frees the package.
std::optional<std::string> SerializeRequestPackage(RequestPackage* package);
SocketRequestPackage* BuildSocketRequestPackage(std::string_view ciphertext);
std::optional<std::string> FrameSocketRequest(const SocketRequestPackage* package);

int64_t GetEventTime(const ParamMap& params);
std::string EscapeParamValue(std::string_view value);

// The entries of a map read off the wire (complete encoded string fields) as texts; entries
// whose key or value is not a string come out empty.
std::vector<std::pair<std::string, std::string>> MapEntriesAsText(const CodecMap* map);
// The bytes of a CodecBytes as a string (empty for null).
std::string BytesToString(const CodecBytes* bytes);

}  // namespace Vantor
