// The tagged binary codec of the analytics upload: records are runs of fields, each a head
// (tag and 4-bit type code) and a payload. Writers append fields in tag order; readers look a
// field up by tag, moving forward only.
//
// Plain structures with create and free operations; every operation returns a status code and
// throws nothing. Readers take untrusted bytes: every length is checked against the bytes that
// remain (64-bit arithmetic), nothing is reserved from a declared count, nesting is bounded.
#pragma once

#include <cstdint>

namespace Vantor {

enum CodecStatus : int {
  kCodecOk = 0,
  kCodecMalformed = -3,
  kCodecMissingArgument = -5,  // also: out of memory
  kCodecAbsent = -6,           // optional field not there (between SeekField and the readers)
};

enum CodecType : uint8_t {
  kTypeChar = 0,
  kTypeShort = 1,
  kTypeInt32 = 2,
  kTypeInt64 = 3,
  kTypeFloat = 4,
  kTypeDouble = 5,
  kTypeShortString = 6,
  kTypeLongString = 7,
  kTypeMap = 8,
  kTypeVector = 9,
  kTypeStructOpen = 10,
  kTypeStructClose = 11,
  kTypeZeroValue = 12,
  kTypeByteVector = 13,
};

// Longest LongString a reader accepts (100 MiB).
inline constexpr int64_t kMaxCodecString = 104857600;
// Deepest nesting of maps, vectors and records a reader follows.
inline constexpr int kMaxCodecDepth = 64;

// A growable byte string; data is always followed by one uncounted zero byte.
struct CodecBytes {
  uint8_t* data;
  int32_t length;
  int32_t capacity;  // counts the zero byte
};

// Variable-length elements in one block; element i runs from offsets[i] to offsets[i + 1].
struct CodecArray {
  char* type_name;
  int32_t count;
  int32_t offsets_capacity;  // in bytes
  int32_t* offsets;
  int32_t data_length;
  int32_t data_capacity;
  uint8_t* data;
};

// Entry i is key i with value i; insertion order is kept.
struct CodecMap {
  CodecArray* keys;
  CodecArray* values;
};

struct CodecStream {
  CodecBytes* buffer;
  uint32_t position;
  char error[32];
  uint8_t* head;  // two bytes: type code, tag
  int depth;      // nesting depth of the stream's record
};

struct CodecRecord;
using CodecEncodeFn = int (*)(const CodecRecord* record, CodecStream* out);
using CodecDecodeFn = int (*)(CodecRecord* record, CodecStream* in);

// Head of every record type; a record type puts it first and its own fields after it.
struct CodecRecord {
  char* type_name;
  CodecEncodeFn encode;
  CodecDecodeFn decode;
};

// Buffers and containers.
CodecBytes* NewBytes();
void FreeBytes(CodecBytes* bytes);
int ReserveBytes(CodecBytes* bytes, int64_t n);
int AssignBytes(CodecBytes* bytes, const void* source, int64_t length);
int AppendBytes(CodecBytes* bytes, const void* source, int64_t length);

CodecArray* NewArray(const char* type_name);
void FreeArray(CodecArray* array);
int AppendElement(CodecArray* array, const void* source, int64_t length);
int ArraySize(const CodecArray* array);
// Element i, or -5 when the index is out of range.
int ArrayElement(const CodecArray* array, int index, const uint8_t** data, int32_t* length);

CodecMap* NewMap(const char* value_type_name);
void FreeMap(CodecMap* map);
int MapSize(const CodecMap* map);
int MapAppend(CodecMap* map, const void* key, int64_t key_length, const void* value, int64_t value_length);

int InitStream(CodecStream* stream);
CodecStream* NewStream();
void FreeStream(CodecStream* stream);
int SetStreamBuffer(CodecStream* stream, const void* source, int64_t length);
int AppendRaw(CodecStream* stream, const void* source, int64_t length);
const uint8_t* StreamData(const CodecStream* stream);
int32_t StreamLength(const CodecStream* stream);

// Sets the stream's error text (cut to 31 characters).
void SetCodecError(CodecStream* s, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Copies a text into a new heap string for a record's type name (null when out of memory).
char* CopyTypeName(const char* name);

// Writers.
int WriteHead(CodecStream* s, uint8_t type, uint8_t tag);
int WriteChar(CodecStream* s, int8_t value, uint8_t tag);
int WriteShort(CodecStream* s, int16_t value, uint8_t tag);
int WriteInt32(CodecStream* s, int32_t value, uint8_t tag);
int WriteInt64(CodecStream* s, int64_t value, uint8_t tag);
int WriteString(CodecStream* s, const void* data, int64_t length, uint8_t tag);
int WriteLength(CodecStream* s, int64_t length);
int WriteMap(CodecStream* s, const CodecMap* map, uint8_t tag);
// elements: each element an already encoded complete field.
int WriteVector(CodecStream* s, const CodecArray* elements, uint8_t tag);
int WriteByteVector(CodecStream* s, const void* data, int64_t length, uint8_t tag);
int WriteStruct(CodecStream* s, const CodecRecord* record, uint8_t tag);

// Readers: the field must lie at or after the position; an optional field that is absent
// gives 0 and leaves the output untouched.
int ReadChar(CodecStream* s, int8_t* out, uint8_t tag, bool required);
int ReadShort(CodecStream* s, int16_t* out, uint8_t tag, bool required);
int ReadInt32(CodecStream* s, int32_t* out, uint8_t tag, bool required);
int ReadInt64(CodecStream* s, int64_t* out, uint8_t tag, bool required);
int ReadString(CodecStream* s, CodecBytes* out, uint8_t tag, bool required);
int ReadMap(CodecStream* s, CodecMap* out, uint8_t tag, bool required);
int ReadVector(CodecStream* s, CodecArray* out, uint8_t tag, bool required);
int ReadByteVector(CodecStream* s, CodecBytes* out, uint8_t tag, bool required);
int ReadStruct(CodecStream* s, CodecRecord* out, uint8_t tag, bool required);

// Lookup and skipping.
int PeekHead(CodecStream* s, uint8_t* type, uint8_t* tag, int* head_length);
// No reader of the installer needs PeekBytes; it stays for the codec's full reader set.
int PeekBytes(CodecStream* s, int64_t distance, void* out, int64_t count);
int SkipToTag(CodecStream* s, uint8_t tag);
int SkipField(CodecStream* s, uint8_t type);
int SkipToStructEnd(CodecStream* s);
int SeekField(CodecStream* s, uint8_t tag, bool required);

}  // namespace Vantor
