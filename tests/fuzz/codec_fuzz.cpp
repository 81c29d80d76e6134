// The analytics codec's readers on untrusted bytes: the first byte picks the record read (the
// framed socket request, a request package with its nested event records, one event record, a
// free map or vector field), then the fields read are taken out as texts, as a collector does.
#include <cstddef>
#include <cstdint>

#include "vantor_sdk/src/report/codec/codec.h"
#include "vantor_sdk/src/report/packet/upload_packet.h"

using namespace Vantor;

namespace {

// Reads one event record from its own byte range, both for a whole input and for each event nested
// in a request package; the record and stream are freed whatever failed before.
void ReadEvent(const uint8_t* bytes, int32_t length) {
  CodecStream* s = NewStream();
  EventRecord* record = InitEventRecord();
  if (s != nullptr && record != nullptr && SetStreamBuffer(s, bytes, length) == 0 &&
      ReadStruct(s, &record->base, 0, true) == 0) {
    (void)BytesToString(record->event_code);
    (void)MapEntriesAsText(record->params);
  }
  FreeEventRecord(record);
  FreeStream(s);
}

void ReadRequestPackage(const uint8_t* data, size_t size) {
  CodecStream* s = NewStream();
  RequestPackage* package = InitRequestPackage();
  if (s != nullptr && package != nullptr && SetStreamBuffer(s, data, static_cast<int64_t>(size)) == 0 &&
      DecodeRequestPackageFields(&package->base, s) == 0) {
    (void)BytesToString(package->app_key);
    (void)MapEntriesAsText(package->field6);
    // Each element of the package's events array is its own byte range, read through ReadEvent
    // like a top-level event record.
    for (int i = 0; i < ArraySize(package->events); ++i) {
      const uint8_t* nested = nullptr;
      int32_t nested_length = 0;
      // Only an element whose pointer and length were handed out (a return of 0) is read.
      if (ArrayElement(package->events, i, &nested, &nested_length) == 0) ReadEvent(nested, nested_length);
    }
  }
  FreeRequestPackage(package);
  FreeStream(s);
}

void ReadSocketRequest(const uint8_t* data, size_t size) {
  // The stream leaves out two bytes at each end, so at least four are needed; for 10 input bytes
  // it gets bytes 2 through 7.
  if (size < 4) return;
  CodecStream* s = NewStream();
  SocketRequestPackage* package = InitSocketRequestPackage();
  if (s != nullptr && package != nullptr && SetStreamBuffer(s, data + 2, static_cast<int64_t>(size) - 4) == 0 &&
      DecodeSocketRequestPackageFields(&package->base, s) == 0) {
    (void)MapEntriesAsText(package->header);
    (void)BytesToString(package->body);
  }
  FreeSocketRequestPackage(package);
  FreeStream(s);
}

// Free fields of any tag: maps, vectors and skipping, as a reader meets unknown fields.
void ReadFreeFields(const uint8_t* data, size_t size) {
  CodecStream* s = NewStream();
  CodecMap* map = NewMap("string");
  CodecArray* vector = NewArray("string");
  CodecBytes* bytes = NewBytes();
  if (s != nullptr && map != nullptr && vector != nullptr && bytes != nullptr &&
      SetStreamBuffer(s, data, static_cast<int64_t>(size)) == 0) {
    // Tags 0 to 7 are each read once, the field type chosen by the tag. Every result is ignored,
    // so a failing read does not stop the later ones.
    for (uint8_t tag = 0; tag < 8; ++tag) {
      int8_t c;
      int16_t h;
      int32_t i;
      int64_t l;
      switch (tag % 8) {
        case 0: (void)ReadMap(s, map, tag, false); break;
        case 1: (void)ReadVector(s, vector, tag, false); break;
        case 2: (void)ReadString(s, bytes, tag, false); break;
        case 3: (void)ReadByteVector(s, bytes, tag, false); break;
        case 4: (void)ReadChar(s, &c, tag, false); break;
        case 5: (void)ReadShort(s, &h, tag, false); break;
        case 6: (void)ReadInt32(s, &i, tag, false); break;
        default: (void)ReadInt64(s, &l, tag, false); break;
      }
    }
    (void)SkipToStructEnd(s);
    (void)MapEntriesAsText(map);
  }
  // Freed in the reverse order of creation.
  FreeBytes(bytes);
  FreeArray(vector);
  FreeMap(map);
  FreeStream(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no first byte to pick the reader with.
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  ++data;
  --size;
  // Inputs over 1 MiB after the pick byte are dropped, which also keeps the size within int32_t
  // for the cast in case 2.
  if (size > 1 << 20) return 0;
  // Only pick modulo 4 counts: pick 6 gives 2 and reads one event record, while 7 gives 3 and
  // reads free fields.
  switch (pick % 4) {
    case 0: ReadSocketRequest(data, size); break;
    case 1: ReadRequestPackage(data, size); break;
    case 2: ReadEvent(data, static_cast<int32_t>(size)); break;
    default: ReadFreeFields(data, size); break;
  }
  return 0;
}
