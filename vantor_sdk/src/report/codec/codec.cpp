/*
 * Encodes and decodes a tagged binary format. Each field starts with a head carrying a 4-bit type
 * and a tag; tags of 15 or more need a second byte. The head is followed by a big-endian payload.
 * Writers append to a CodecStream's growable CodecBytes buffer. Readers look forward in that
 * buffer for a tag, skip other fields by their type, and check that the type found matches the one
 * asked for. Maps, vectors and byte vectors carry a tag-0 integer count. Structs are enclosed in
 * StructOpen and StructClose heads and are encoded or decoded through a CodecRecord's callbacks on
 * a separate stream. Failures return a kCodec code and leave short text in the stream's error
 * field.
 */
#include "vantor_sdk/src/report/codec/codec.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>

namespace Vantor {
namespace {

// The largest length any buffer may hold is INT32_MAX−1. That leaves room for the trailing zero
// that AssignBytes and AppendBytes write, so a capacity of at most INT32_MAX always fits in int32.
constexpr int64_t kMaxBlock = std::numeric_limits<int32_t>::max() - 1;


// Grows a heap block to hold at least `need` bytes, to about twice that.
bool GrowBlock(uint8_t** data, int32_t* capacity, int64_t need) {
  // Asks for double the need while that stays within INT32_MAX, and otherwise for exactly the
  // need. For example, a need of 100 at capacity 64 reallocates to 200. Capacity never shrinks. If
  // realloc fails, the old block and capacity are left as they were.
  if (need > kMaxBlock + 1) return false;
  if (need <= *capacity) return true;
  int64_t target = need * 2;
  if (target > kMaxBlock + 1) target = need;
  auto* grown = static_cast<uint8_t*>(std::realloc(*data, static_cast<size_t>(target)));
  if (grown == nullptr) return false;
  *data = grown;
  *capacity = static_cast<int32_t>(target);
  return true;
}

int64_t Remaining(const CodecStream* s) {
  // The difference is taken in signed 64-bit, so a position past the end gives a negative count
  // instead of wrapping.
  return static_cast<int64_t>(s->buffer->length) - static_cast<int64_t>(s->position);
}

// True when n bytes are there from the position; sets the overflow text otherwise.
bool Need(CodecStream* s, int64_t n) {
  // Negative counts are refused as well. The error text reports the buffer's length.
  if (n >= 0 && n <= Remaining(s)) return true;
  SetCodecError(s, "buffer overflow when peekBuf, over %u.", static_cast<unsigned>(s->buffer->length));
  return false;
}

const uint8_t* Cursor(const CodecStream* s) { return s->buffer->data + s->position; }

// Callers check with Need first. The new position is stored in 32 bits.
void Advance(CodecStream* s, int64_t n) { s->position = static_cast<uint32_t>(s->position + n); }

uint64_t LoadBigEndian(const uint8_t* p, int width) {
  uint64_t v = 0;
  // Builds the value most-significant byte first. For example, bytes 01 02 at width 2 give 0x0102
  // = 258.
  for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

int AppendBigEndian(CodecStream* s, uint64_t v, int width) {
  uint8_t out[8];
  // Keeps only the low width bytes, most significant first. For example, −2 at width 2 is written
  // as FF FE.
  for (int i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
  return AppendRaw(s, out, width);
}

// Chooses the narrowest form that holds the value. 0 is a head with no payload; 100 is Char plus
// one byte; 300 is Short plus 01 2C; 70000 is Int32; anything beyond int32 is Int64.
int WriteInteger(CodecStream* s, int64_t v, uint8_t tag) {
  if (s == nullptr) return kCodecMissingArgument;
  int rc;
  if (v == 0) return WriteHead(s, kTypeZeroValue, tag);
  if (v >= -128 && v <= 127) {
    if ((rc = WriteHead(s, kTypeChar, tag)) != 0) return rc;
    return AppendBigEndian(s, static_cast<uint64_t>(v), 1);
  }
  if (v >= -32768 && v <= 32767) {
    if ((rc = WriteHead(s, kTypeShort, tag)) != 0) return rc;
    return AppendBigEndian(s, static_cast<uint64_t>(v), 2);
  }
  if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
    if ((rc = WriteHead(s, kTypeInt32, tag)) != 0) return rc;
    return AppendBigEndian(s, static_cast<uint64_t>(v), 4);
  }
  if ((rc = WriteHead(s, kTypeInt64, tag)) != 0) return rc;
  return AppendBigEndian(s, static_cast<uint64_t>(v), 8);
}

// Reads the payload of an integer field whose head was just consumed; widest: the widest type
// the reader accepts. Returns false (text set) on a mismatch or a short buffer.
bool ReadIntegerPayload(CodecStream* s, uint8_t widest, int64_t* out, const char* name, uint8_t tag) {
  // Uses the type that SeekField stored in s->head[0] for the head it just passed.
  const uint8_t type = s->head[0];
  int width;
  switch (type) {
    case kTypeZeroValue: *out = 0; return true;
    case kTypeChar: width = 1; break;
    case kTypeShort: width = 2; break;
    case kTypeInt32: width = 4; break;
    case kTypeInt64: width = 8; break;
    default: width = -1;
  }
  // Refuses unknown types and any type whose code is numerically above widest. For example,
  // ReadChar passes kTypeChar, so a Short payload fails there.
  if (width < 0 || type > widest) {
    SetCodecError(s, "read '%s' type mismatch, tag: %d, get type: %d.", name, tag, type);
    return false;
  }
  if (!Need(s, width)) return false;
  const uint64_t raw = LoadBigEndian(Cursor(s), width);
  Advance(s, width);
  switch (width) {
    // Sign-extends from the stored width, so raw 0xFE at width 1 becomes −2.
    case 1: *out = static_cast<int8_t>(raw); break;
    case 2: *out = static_cast<int16_t>(raw); break;
    case 4: *out = static_cast<int32_t>(raw); break;
    default: *out = static_cast<int64_t>(raw);
  }
  return true;
}

int ReadInteger(CodecStream* s, uint8_t widest, int64_t* out, const char* name, uint8_t tag, bool required) {
  if (s == nullptr || out == nullptr) return kCodecMissingArgument;
  const int rc = SeekField(s, tag, required);
  // An absent optional field counts as success and leaves *out untouched, so callers can preload a
  // default.
  if (rc == kCodecAbsent) return kCodecOk;
  if (rc != kCodecOk) return rc;
  return ReadIntegerPayload(s, widest, out, name, tag) ? kCodecOk : kCodecMalformed;
}

// Moves past one complete field (head and payload).
int SkipOneField(CodecStream* s) {
  uint8_t type, tag;
  int head_length;
  int rc = PeekHead(s, &type, &tag, &head_length);
  if (rc != 0) return rc;
  Advance(s, head_length);
  return SkipField(s, type);
}

// Reads the element count of a map or vector (a required integer with tag 0).
int ReadCount(CodecStream* s, int32_t* count) {
  *count = 0;
  return ReadInt32(s, count, 0, true);
}

// Skips to the matching StructClose; close_start receives where that head begins.
int SkipToStructEndAt(CodecStream* s, uint32_t* close_start) {
  const int saved_depth = s->depth;
  // open counts StructOpen heads not yet closed, starting at 1 for the head the caller already
  // consumed. depth goes up with each open and down with each close, and is restored to
  // saved_depth when the match is found.
  int open = 1;
  if (++s->depth > kMaxCodecDepth) {
    SetCodecError(s, "nesting too deep, depth: %d", s->depth);
    return kCodecMalformed;
  }
  for (;;) {
    uint8_t type, tag;
    int head_length;
    // The close head's start is recorded before advancing, so ReadStruct can cut the body just
    // before it.
    const uint32_t head_start = s->position;
    int rc = PeekHead(s, &type, &tag, &head_length);
    if (rc != 0) return rc;
    Advance(s, head_length);
    if (type == kTypeStructOpen) {
      ++open;
      if (++s->depth > kMaxCodecDepth) {
        SetCodecError(s, "nesting too deep, depth: %d", s->depth);
        return kCodecMalformed;
      }
    } else if (type == kTypeStructClose) {
      --s->depth;
      if (--open == 0) {
        if (close_start != nullptr) *close_start = head_start;
        s->depth = saved_depth;
        return kCodecOk;
      }
    } else if ((rc = SkipField(s, type)) != 0) {
      return rc;
    }
  }
}

// Skips `fields` complete fields of a map or vector body, one nesting level deeper.
int SkipFields(CodecStream* s, int64_t fields) {
  // fields is 64-bit because maps pass twice their entry count.
  if (++s->depth > kMaxCodecDepth) {
    SetCodecError(s, "nesting too deep, depth: %d", s->depth);
    return kCodecMalformed;
  }
  for (int64_t i = 0; i < fields; ++i) {
    const int rc = SkipOneField(s);
    if (rc != 0) return rc;
  }
  --s->depth;
  return kCodecOk;
}

// Reads `count` complete fields of a map or vector and appends each, raw, to its array
// (key/value alternating for maps).
int CollectFields(CodecStream* s, int32_t count, CodecArray* first, CodecArray* second) {
  if (++s->depth > kMaxCodecDepth) {
    SetCodecError(s, "nesting too deep, depth: %d", s->depth);
    return kCodecMalformed;
  }
  for (int32_t i = 0; i < count; ++i) {
    for (CodecArray* target : {first, second}) {
      if (target == nullptr) continue;
      // The start is taken before skipping, so the bytes appended are exactly the field just
      // skipped.
      const uint32_t start = s->position;
      int rc = SkipOneField(s);
      if (rc != 0) return rc;
      rc = AppendElement(target, s->buffer->data + start, static_cast<int64_t>(s->position) - start);
      if (rc != 0) return rc;
    }
  }
  --s->depth;
  return kCodecOk;
}

}  // namespace

void SetCodecError(CodecStream* s, const char* format, ...) {
  if (s == nullptr) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(s->error, sizeof(s->error), format, args);  // cut to 31 characters
  va_end(args);
}

// ---- buffers and containers ----

CodecBytes* NewBytes() {
  // Starts with one zeroed byte, so data is never null and reads as an empty zero-terminated
  // string.
  auto* bytes = static_cast<CodecBytes*>(std::calloc(1, sizeof(CodecBytes)));
  if (bytes == nullptr) return nullptr;
  bytes->data = static_cast<uint8_t*>(std::calloc(1, 1));
  if (bytes->data == nullptr) {
    std::free(bytes);
    return nullptr;
  }
  bytes->capacity = 1;
  return bytes;
}

void FreeBytes(CodecBytes* bytes) {
  if (bytes == nullptr) return;
  std::free(bytes->data);
  std::free(bytes);
}

int ReserveBytes(CodecBytes* bytes, int64_t n) {
  if (bytes == nullptr || n < 0) return kCodecMissingArgument;
  // Reserves n+1 bytes, which keeps room for the zero written after the data.
  return GrowBlock(&bytes->data, &bytes->capacity, n + 1) ? kCodecOk : kCodecMissingArgument;
}

int AssignBytes(CodecBytes* bytes, const void* source, int64_t length) {
  if (bytes == nullptr || length < 0 || (source == nullptr && length > 0)) return kCodecMissingArgument;
  const int rc = ReserveBytes(bytes, length);
  if (rc != 0) return rc;
  // memmove allows the source to overlap this buffer.
  if (length > 0) std::memmove(bytes->data, source, static_cast<size_t>(length));
  bytes->length = static_cast<int32_t>(length);
  // Keeps a zero after the data, so text contents can be passed on as a C string.
  bytes->data[length] = 0;
  return kCodecOk;
}

int AppendBytes(CodecBytes* bytes, const void* source, int64_t length) {
  if (bytes == nullptr || length < 0 || (source == nullptr && length > 0)) return kCodecMissingArgument;
  const int64_t total = static_cast<int64_t>(bytes->length) + length;
  // The total is capped at kMaxBlock, so total+1 for the terminator still fits GrowBlock's limit.
  if (total > kMaxBlock) return kCodecMissingArgument;
  const int rc = ReserveBytes(bytes, total);
  if (rc != 0) return rc;
  if (length > 0) std::memcpy(bytes->data + bytes->length, source, static_cast<size_t>(length));
  bytes->length = static_cast<int32_t>(total);
  bytes->data[total] = 0;
  return kCodecOk;
}

char* CopyTypeName(const char* name) {
  // A null name is stored as an empty copy. The copy is null only if allocation fails.
  if (name == nullptr) name = "";
  const size_t n = std::strlen(name);
  auto* copy = static_cast<char*>(std::malloc(n + 1));
  if (copy != nullptr) std::memcpy(copy, name, n + 1);
  return copy;
}

CodecArray* NewArray(const char* type_name) {
  auto* array = static_cast<CodecArray*>(std::calloc(1, sizeof(CodecArray)));
  if (array == nullptr) return nullptr;
  array->type_name = CopyTypeName(type_name);
  // offsets starts as one int32 holding 0, which is where element 0 begins. offsets_capacity
  // counts bytes, not entries, because GrowBlock works in bytes.
  array->offsets = static_cast<int32_t*>(std::calloc(1, sizeof(int32_t)));
  if (array->type_name == nullptr || array->offsets == nullptr) {
    FreeArray(array);
    return nullptr;
  }
  array->offsets_capacity = sizeof(int32_t);
  return array;
}

void FreeArray(CodecArray* array) {
  if (array == nullptr) return;
  std::free(array->type_name);
  std::free(array->offsets);
  std::free(array->data);
  std::free(array);
}

// Invariant: offsets has count+1 entries, and element i occupies data from offsets[i] up to
// offsets[i+1]. Appending "ab" and then "xyz" gives offsets {0,2,5}, data_length 5 and count 2.
int AppendElement(CodecArray* array, const void* source, int64_t length) {
  if (array == nullptr || length < 0 || (source == nullptr && length > 0)) return kCodecMissingArgument;
  const int64_t offsets_need = (static_cast<int64_t>(array->count) + 2) * static_cast<int64_t>(sizeof(int32_t));
  const int64_t data_need = static_cast<int64_t>(array->data_length) + length;
  if (data_need > kMaxBlock) return kCodecMissingArgument;
  auto* offsets = reinterpret_cast<uint8_t*>(array->offsets);
  if (!GrowBlock(&offsets, &array->offsets_capacity, offsets_need)) return kCodecMissingArgument;
  array->offsets = reinterpret_cast<int32_t*>(offsets);
  // data stays null while every element is empty, because a data_need of 0 skips growing.
  if (data_need > 0 && !GrowBlock(&array->data, &array->data_capacity, data_need)) return kCodecMissingArgument;
  if (length > 0) std::memcpy(array->data + array->data_length, source, static_cast<size_t>(length));
  array->data_length = static_cast<int32_t>(data_need);
  array->count += 1;
  array->offsets[array->count] = array->data_length;
  return kCodecOk;
}

int ArraySize(const CodecArray* array) { return array == nullptr ? 0 : array->count; }

int ArrayElement(const CodecArray* array, int index, const uint8_t** data, int32_t* length) {
  if (array == nullptr || data == nullptr || length == nullptr || index < 0 || index >= array->count) {
    return kCodecMissingArgument;
  }
  *data = array->data + array->offsets[index];
  *length = array->offsets[index + 1] - array->offsets[index];
  return kCodecOk;
}

CodecMap* NewMap(const char* value_type_name) {
  auto* map = static_cast<CodecMap*>(std::calloc(1, sizeof(CodecMap)));
  if (map == nullptr) return nullptr;
  // MapAppend adds one key and one value per call, so keys and values line up by index.
  map->keys = NewArray("string");
  map->values = NewArray(value_type_name);
  if (map->keys == nullptr || map->values == nullptr) {
    FreeMap(map);
    return nullptr;
  }
  return map;
}

void FreeMap(CodecMap* map) {
  if (map == nullptr) return;
  FreeArray(map->keys);
  FreeArray(map->values);
  std::free(map);
}

int MapSize(const CodecMap* map) { return map == nullptr ? 0 : ArraySize(map->keys); }

int MapAppend(CodecMap* map, const void* key, int64_t key_length, const void* value, int64_t value_length) {
  if (map == nullptr) return kCodecMissingArgument;
  int rc = AppendElement(map->keys, key, key_length);
  if (rc != 0) return rc;
  return AppendElement(map->values, value, value_length);
}

int InitStream(CodecStream* stream) {
  if (stream == nullptr) return kCodecMissingArgument;
  // The memset clears position, depth and error. head's two bytes receive the type and tag of the
  // field SeekField last found.
  std::memset(stream, 0, sizeof(*stream));
  stream->buffer = NewBytes();
  stream->head = static_cast<uint8_t*>(std::calloc(2, 1));
  if (stream->buffer == nullptr || stream->head == nullptr) {
    FreeBytes(stream->buffer);
    std::free(stream->head);
    stream->buffer = nullptr;
    stream->head = nullptr;
    return kCodecMissingArgument;
  }
  return kCodecOk;
}

CodecStream* NewStream() {
  auto* stream = static_cast<CodecStream*>(std::calloc(1, sizeof(CodecStream)));
  if (stream == nullptr) return nullptr;
  if (InitStream(stream) != 0) {
    std::free(stream);
    return nullptr;
  }
  return stream;
}

void FreeStream(CodecStream* stream) {
  if (stream == nullptr) return;
  FreeBytes(stream->buffer);
  std::free(stream->head);
  std::free(stream);
}

int SetStreamBuffer(CodecStream* stream, const void* source, int64_t length) {
  if (stream == nullptr) return kCodecMissingArgument;
  const int rc = AssignBytes(stream->buffer, source, length);
  if (rc != 0) return rc;
  // The source is copied into the stream's buffer, and reading restarts at byte 0.
  stream->position = 0;
  return kCodecOk;
}

int AppendRaw(CodecStream* stream, const void* source, int64_t length) {
  if (stream == nullptr) return kCodecMissingArgument;
  return AppendBytes(stream->buffer, source, length);
}

const uint8_t* StreamData(const CodecStream* stream) { return stream == nullptr ? nullptr : stream->buffer->data; }
int32_t StreamLength(const CodecStream* stream) { return stream == nullptr ? 0 : stream->buffer->length; }

// ---- writers ----

int WriteHead(CodecStream* s, uint8_t type, uint8_t tag) {
  if (s == nullptr) return kCodecMissingArgument;
  // A tag below 15 packs into one byte, tag in the high nibble and type in the low nibble: tag 3
  // with type 2 gives 0x32. Otherwise the byte is 0xF0|type followed by the tag, so a high nibble
  // of 15 marks a two-byte head. Only the low 4 bits of type are kept.
  if (tag < 15) {
    const uint8_t head = static_cast<uint8_t>((tag << 4) | (type & 0x0F));
    return AppendRaw(s, &head, 1);
  }
  const uint8_t head[2] = {static_cast<uint8_t>(0xF0 | (type & 0x0F)), tag};
  return AppendRaw(s, head, 2);
}

int WriteChar(CodecStream* s, int8_t value, uint8_t tag) { return WriteInteger(s, value, tag); }
int WriteShort(CodecStream* s, int16_t value, uint8_t tag) { return WriteInteger(s, value, tag); }
int WriteInt32(CodecStream* s, int32_t value, uint8_t tag) { return WriteInteger(s, value, tag); }
int WriteInt64(CodecStream* s, int64_t value, uint8_t tag) { return WriteInteger(s, value, tag); }

int WriteLength(CodecStream* s, int64_t length) {
  if (s == nullptr || length < 0 || length > std::numeric_limits<uint32_t>::max()) return kCodecMissingArgument;
  // Lengths below 256 take one byte and the rest take four, matching WriteString's choice of short
  // or long string.
  if (length < 256) return AppendBigEndian(s, static_cast<uint64_t>(length), 1);
  return AppendBigEndian(s, static_cast<uint64_t>(length), 4);
}

int WriteString(CodecStream* s, const void* data, int64_t length, uint8_t tag) {
  if (s == nullptr || length < 0 || (data == nullptr && length > 0)) return kCodecMissingArgument;
  // A 300-byte string is written as a LongString head, then 00 00 01 2C, then the bytes.
  int rc = WriteHead(s, length < 256 ? kTypeShortString : kTypeLongString, tag);
  if (rc != 0) return rc;
  if ((rc = WriteLength(s, length)) != 0) return rc;
  return AppendRaw(s, data, length);
}

int WriteMap(CodecStream* s, const CodecMap* map, uint8_t tag) {
  if (s == nullptr || map == nullptr) return kCodecMissingArgument;
  // The count goes at tag 0, then each pair as strings: key at tag 0 and value at tag 1, whatever
  // the map's value type name.
  int rc = WriteHead(s, kTypeMap, tag);
  if (rc != 0) return rc;
  const int count = MapSize(map);
  if ((rc = WriteInteger(s, count, 0)) != 0) return rc;
  for (int i = 0; i < count; ++i) {
    const uint8_t* key;
    const uint8_t* value;
    int32_t key_length, value_length;
    if ((rc = ArrayElement(map->keys, i, &key, &key_length)) != 0) return rc;
    if ((rc = ArrayElement(map->values, i, &value, &value_length)) != 0) return rc;
    if ((rc = WriteString(s, key, key_length, 0)) != 0) return rc;
    if ((rc = WriteString(s, value, value_length, 1)) != 0) return rc;
  }
  return kCodecOk;
}

int WriteVector(CodecStream* s, const CodecArray* elements, uint8_t tag) {
  if (s == nullptr || elements == nullptr) return kCodecMissingArgument;
  int rc = WriteHead(s, kTypeVector, tag);
  if (rc != 0) return rc;
  if ((rc = WriteInteger(s, elements->count, 0)) != 0) return rc;
  // The elements are already encoded fields, so their bytes follow the count unchanged.
  return AppendRaw(s, elements->data, elements->data_length);
}

int WriteByteVector(CodecStream* s, const void* data, int64_t length, uint8_t tag) {
  if (s == nullptr || length < 0 || length > std::numeric_limits<int32_t>::max() ||
      (data == nullptr && length > 0)) {
    return kCodecMissingArgument;
  }
  int rc = WriteHead(s, kTypeByteVector, tag);
  if (rc != 0) return rc;
  // After the field head come an element head (Char, tag 0), the length as a tag-0 integer, and
  // then the raw bytes.
  if ((rc = WriteHead(s, kTypeChar, 0)) != 0) return rc;
  if ((rc = WriteInteger(s, length, 0)) != 0) return rc;
  return AppendRaw(s, data, length);
}

int WriteStruct(CodecStream* s, const CodecRecord* record, uint8_t tag) {
  if (s == nullptr || record == nullptr || record->encode == nullptr) return kCodecMissingArgument;
  // The record's fields are encoded into a scratch stream first, so a failing encode appends
  // nothing to s.
  CodecStream* fields = NewStream();
  if (fields == nullptr) return kCodecMissingArgument;
  int rc = record->encode(record, fields);
  if (rc == 0) rc = WriteHead(s, kTypeStructOpen, tag);
  if (rc == 0) rc = AppendRaw(s, StreamData(fields), StreamLength(fields));
  if (rc == 0) rc = WriteHead(s, kTypeStructClose, 0);
  FreeStream(fields);
  return rc;
}

// ---- lookup and skipping ----

int PeekHead(CodecStream* s, uint8_t* type, uint8_t* tag, int* head_length) {
  if (s == nullptr || type == nullptr || tag == nullptr || head_length == nullptr) return kCodecMissingArgument;
  if (!Need(s, 1)) return kCodecMalformed;
  // Looks without advancing and undoes WriteHead's packing. A high nibble of 15 means the tag is
  // in the second byte.
  const uint8_t first = *Cursor(s);
  *type = first & 0x0F;
  if ((first >> 4) != 15) {
    *tag = first >> 4;
    *head_length = 1;
    return kCodecOk;
  }
  if (!Need(s, 2)) return kCodecMalformed;
  *tag = Cursor(s)[1];
  *head_length = 2;
  return kCodecOk;
}

int PeekBytes(CodecStream* s, int64_t distance, void* out, int64_t count) {
  if (s == nullptr || out == nullptr || distance < 0 || count < 0) return kCodecMissingArgument;
  // Checks distance+count bytes at once, so the copy stays inside the buffer. The position does
  // not move.
  if (!Need(s, distance + count)) return kCodecMalformed;
  std::memcpy(out, Cursor(s) + distance, static_cast<size_t>(count));
  return kCodecOk;
}

int SkipToTag(CodecStream* s, uint8_t tag) {
  if (s == nullptr) return kCodecMissingArgument;
  // Moves forward field by field from the current position. It stops on the tag, on any higher
  // tag, on a StructClose or at the end of the data. Because a higher tag ends the search, fields
  // must be written in ascending tag order to be found.
  for (;;) {
    if (Remaining(s) <= 0) break;
    uint8_t type, found;
    int head_length;
    int rc = PeekHead(s, &type, &found, &head_length);
    if (rc != 0) return rc;
    // The position is left on the found field's head, not past it. SeekField consumes the head.
    if (found == tag) return kCodecOk;
    // The position stays at this head, so a later lookup for a higher tag starts from it.
    if (found > tag || type == kTypeStructClose) break;
    Advance(s, head_length);
    if ((rc = SkipField(s, type)) != 0) return rc;
  }
  SetCodecError(s, "tag %d not found", tag);
  return kCodecAbsent;
}

int SkipField(CodecStream* s, uint8_t type) {
  if (s == nullptr) return kCodecMissingArgument;
  int rc;
  switch (type) {
    // Fixed-width payloads: Float shares Int32's 4 bytes and Double shares Int64's 8.
    case kTypeChar: return Need(s, 1) ? (Advance(s, 1), kCodecOk) : kCodecMalformed;
    case kTypeShort: return Need(s, 2) ? (Advance(s, 2), kCodecOk) : kCodecMalformed;
    case kTypeInt32:
    case kTypeFloat: return Need(s, 4) ? (Advance(s, 4), kCodecOk) : kCodecMalformed;
    case kTypeInt64:
    case kTypeDouble: return Need(s, 8) ? (Advance(s, 8), kCodecOk) : kCodecMalformed;
    case kTypeShortString: {
      if (!Need(s, 1)) return kCodecMalformed;
      // A short string is one length byte plus that many bytes. A length byte of 5 skips 6 bytes
      // in all.
      const int64_t n = 1 + static_cast<int64_t>(Cursor(s)[0]);
      return Need(s, n) ? (Advance(s, n), kCodecOk) : kCodecMalformed;
    }
    case kTypeLongString: {
      if (!Need(s, 4)) return kCodecMalformed;
      const int64_t n = 4 + static_cast<int64_t>(LoadBigEndian(Cursor(s), 4));
      return Need(s, n) ? (Advance(s, n), kCodecOk) : kCodecMalformed;
    }
    case kTypeMap:
    case kTypeVector: {
      int32_t count;
      // The count is itself a tag-0 integer field that follows the head.
      if ((rc = ReadCount(s, &count)) != 0) return rc;
      if (count < 0) {
        SetCodecError(s, "invalid size, type: %d, size: %d", type, count);
        return kCodecMalformed;
      }
      // A map has a key field and a value field per entry, so 2×count fields are skipped.
      return SkipFields(s, type == kTypeMap ? 2 * static_cast<int64_t>(count) : count);
    }
    // The StructOpen head is already consumed, so this finds its matching close.
    case kTypeStructOpen: return SkipToStructEnd(s);
    case kTypeStructClose:
    // A zero value has no payload, and a StructClose is its head alone.
    case kTypeZeroValue: return kCodecOk;
    case kTypeByteVector: {
      uint8_t element, tag;
      int head_length;
      if ((rc = PeekHead(s, &element, &tag, &head_length)) != 0) return rc;
      if (element != kTypeChar) {
        SetCodecError(s, "skipField with invalid type, type value: %d, %d.", kTypeByteVector, element);
        return kCodecMalformed;
      }
      Advance(s, head_length);
      int32_t count;
      if ((rc = ReadCount(s, &count)) != 0) return rc;
      if (count < 0 || !Need(s, count)) {
        if (count < 0) SetCodecError(s, "invalid size, type: %d, size: %d", type, count);
        return kCodecMalformed;
      }
      Advance(s, count);
      return kCodecOk;
    }
    default:
      SetCodecError(s, "skipField with invalid type, type value:%d.", type);
      return kCodecMalformed;
  }
}

int SkipToStructEnd(CodecStream* s) {
  if (s == nullptr) return kCodecMissingArgument;
  return SkipToStructEndAt(s, nullptr);
}

int SeekField(CodecStream* s, uint8_t tag, bool required) {
  if (s == nullptr) return kCodecMissingArgument;
  int rc = SkipToTag(s, tag);
  // A missing optional field returns kCodecAbsent, which each reader turns into success. A missing
  // required field becomes kCodecMalformed with its own text.
  if (rc == kCodecAbsent) {
    if (!required) return kCodecAbsent;
    SetCodecError(s, "require field not exist, tag: %d", tag);
    return kCodecMalformed;
  }
  if (rc != 0) return rc;
  uint8_t type, found;
  int head_length;
  if ((rc = PeekHead(s, &type, &found, &head_length)) != 0) return rc;
  // On success the stream remembers the type and tag, and the position is at the start of the
  // payload.
  s->head[0] = type;
  s->head[1] = found;
  Advance(s, head_length);
  return kCodecOk;
}

// ---- readers ----

int ReadChar(CodecStream* s, int8_t* out, uint8_t tag, bool required) {
  if (out == nullptr) return kCodecMissingArgument;
  // Starting v from *out avoids reading an unset value. On success the value already fits int8,
  // because only Zero and Char pass the widest check.
  int64_t v = *out;
  const int rc = ReadInteger(s, kTypeChar, &v, "Char", tag, required);
  if (rc == 0) *out = static_cast<int8_t>(v);
  return rc;
}

int ReadShort(CodecStream* s, int16_t* out, uint8_t tag, bool required) {
  if (out == nullptr) return kCodecMissingArgument;
  int64_t v = *out;
  const int rc = ReadInteger(s, kTypeShort, &v, "Short", tag, required);
  if (rc == 0) *out = static_cast<int16_t>(v);
  return rc;
}

int ReadInt32(CodecStream* s, int32_t* out, uint8_t tag, bool required) {
  if (out == nullptr) return kCodecMissingArgument;
  int64_t v = *out;
  const int rc = ReadInteger(s, kTypeInt32, &v, "Int32", tag, required);
  if (rc == 0) *out = static_cast<int32_t>(v);
  return rc;
}

int ReadInt64(CodecStream* s, int64_t* out, uint8_t tag, bool required) {
  // Reads straight into the caller's int64, since no narrowing is needed.
  return ReadInteger(s, kTypeInt64, out, "Int64", tag, required);
}

int ReadString(CodecStream* s, CodecBytes* out, uint8_t tag, bool required) {
  if (s == nullptr || out == nullptr) return kCodecMissingArgument;
  int rc = SeekField(s, tag, required);
  if (rc == kCodecAbsent) return kCodecOk;
  if (rc != 0) return rc;
  int64_t length;
  if (s->head[0] == kTypeShortString) {
    if (!Need(s, 1)) return kCodecMalformed;
    length = Cursor(s)[0];
    Advance(s, 1);
  } else if (s->head[0] == kTypeLongString) {
    if (!Need(s, 4)) return kCodecMalformed;
    length = static_cast<int64_t>(LoadBigEndian(Cursor(s), 4));
    Advance(s, 4);
    // Only long strings are checked against kMaxCodecString; short ones hold at most 255 bytes.
    if (length > kMaxCodecString) {
      SetCodecError(s, "invalid string size, tag: %d, size: %d", tag, static_cast<int>(static_cast<uint32_t>(length)));
      return kCodecMalformed;
    }
  } else {
    SetCodecError(s, "read 'string' type mismatch, tag: %d, get type: %d.", tag, s->head[0]);
    return kCodecMalformed;
  }
  // The whole payload must be present before anything is copied into out.
  if (!Need(s, length)) return kCodecMalformed;
  if ((rc = AssignBytes(out, Cursor(s), length)) != 0) return rc;
  Advance(s, length);
  return kCodecOk;
}

int ReadMap(CodecStream* s, CodecMap* out, uint8_t tag, bool required) {
  if (s == nullptr || out == nullptr) return kCodecMissingArgument;
  int rc = SeekField(s, tag, required);
  if (rc == kCodecAbsent) return kCodecOk;
  if (rc != 0) return rc;
  if (s->head[0] != kTypeMap) {
    SetCodecError(s, "read 'map' type mismatch, tag: %d, get type: %d.", tag, s->head[0]);
    return kCodecMalformed;
  }
  int32_t count;
  if ((rc = ReadCount(s, &count)) != 0) return rc;
  if (count < 0) {
    SetCodecError(s, "invalid map, tag: %d, size: %d", tag, count);
    return kCodecMalformed;
  }
  // Entries are added after whatever out's arrays already hold.
  return CollectFields(s, count, out->keys, out->values);
}

int ReadVector(CodecStream* s, CodecArray* out, uint8_t tag, bool required) {
  if (s == nullptr || out == nullptr) return kCodecMissingArgument;
  int rc = SeekField(s, tag, required);
  if (rc == kCodecAbsent) return kCodecOk;
  if (rc != 0) return rc;
  if (s->head[0] != kTypeVector) {
    SetCodecError(s, "read 'vector' type mismatch, tag: %d, get type: %d.", tag, s->head[0]);
    return kCodecMalformed;
  }
  int32_t count;
  if ((rc = ReadCount(s, &count)) != 0) return rc;
  if (count < 0) {
    SetCodecError(s, "invalid size, tag: %d, type: %d, size: %d", tag, kTypeVector, count);
    return kCodecMalformed;
  }
  return CollectFields(s, count, out, nullptr);
}

int ReadByteVector(CodecStream* s, CodecBytes* out, uint8_t tag, bool required) {
  if (s == nullptr || out == nullptr) return kCodecMissingArgument;
  int rc = SeekField(s, tag, required);
  if (rc == kCodecAbsent) return kCodecOk;
  if (rc != 0) return rc;
  if (s->head[0] != kTypeByteVector) {
    SetCodecError(s, "type mismatch, tag: %d, type: %d", tag, s->head[0]);
    return kCodecMalformed;
  }
  uint8_t element, element_tag;
  int head_length;
  if ((rc = PeekHead(s, &element, &element_tag, &head_length)) != 0) return rc;
  if (element != kTypeChar) {
    SetCodecError(s, "type mismatch, tag: %d, type: %d, %d", tag, kTypeByteVector, element);
    return kCodecMalformed;
  }
  Advance(s, head_length);
  int32_t count;
  if ((rc = ReadCount(s, &count)) != 0) return rc;
  if (count < 0) {
    SetCodecError(s, "invalid size, tag: %d, type: %d, %d, size: %d", tag, kTypeByteVector, element, count);
    return kCodecMalformed;
  }
  // The declared count must fit the remaining bytes before the copy.
  if (!Need(s, count)) return kCodecMalformed;
  if ((rc = AssignBytes(out, Cursor(s), count)) != 0) return rc;
  Advance(s, count);
  return kCodecOk;
}

int ReadStruct(CodecStream* s, CodecRecord* out, uint8_t tag, bool required) {
  if (s == nullptr || out == nullptr || out->decode == nullptr) return kCodecMissingArgument;
  int rc = SeekField(s, tag, required);
  if (rc == kCodecAbsent) return kCodecOk;
  if (rc != 0) return rc;
  if (s->head[0] != kTypeStructOpen) {
    SetCodecError(s, "read 'struct' type mismatch, tag: %d, get type: %d.", tag, s->head[0]);
    return kCodecMalformed;
  }
  // start is the first byte after the StructOpen head. For example, with a one-byte open head at
  // 10 and the close head at 20, bytes 11..19 (nine bytes) go to the child stream.
  const uint32_t start = s->position;
  uint32_t close_start = 0;
  if ((rc = SkipToStructEndAt(s, &close_start)) != 0) return rc;
  CodecStream* fields = NewStream();
  if (fields == nullptr) return kCodecMissingArgument;
  rc = SetStreamBuffer(fields, s->buffer->data + start, static_cast<int64_t>(close_start) - start);
  // The child stream's depth continues from the parent's, so kMaxCodecDepth limits nesting across
  // decode calls.
  fields->depth = s->depth + 1;
  if (rc == 0) rc = out->decode(out, fields);
  // The decode's error text is copied back so the caller sees it on s. s itself is already past
  // the closing head.
  if (rc != 0 && rc != kCodecMissingArgument) std::memcpy(s->error, fields->error, sizeof(s->error));
  FreeStream(fields);
  return rc;
}

}  // namespace Vantor
