// The tagged codec: golden bytes of every value form, the boundaries between the integer and
// string forms, lookup rules of the readers, and hostile input (short, huge, deep).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vantor_sdk/src/report/codec/codec.h"

namespace {

using namespace Vantor;
using Bytes = std::vector<uint8_t>;

// Deleter that releases each stream with FreeStream, even when an assertion ends the test early.
struct StreamFree {
  void operator()(CodecStream* s) const { FreeStream(s); }
};
using StreamPtr = std::unique_ptr<CodecStream, StreamFree>;

StreamPtr Writer() { return StreamPtr(NewStream()); }

// Stream set to read the given bytes; setting the buffer must return 0.
StreamPtr Reader(const Bytes& bytes) {
  StreamPtr s(NewStream());
  EXPECT_EQ(SetStreamBuffer(s.get(), bytes.data(), static_cast<int64_t>(bytes.size())), 0);
  return s;
}

// Runs one write on a fresh stream and copies out exactly StreamLength bytes of its buffer.
Bytes Written(const std::function<int(CodecStream*)>& write) {
  StreamPtr s = Writer();
  EXPECT_EQ(write(s.get()), 0);
  return Bytes(StreamData(s.get()), StreamData(s.get()) + StreamLength(s.get()));
}

struct GoldenCase {
  const char* what;
  std::function<int(CodecStream*)> write;
  Bytes bytes;
};

// The head byte holds the tag in its high four bits and the type in its low four, and a tag of 15
// or more moves to a second byte. Strings up to 255 bytes take a one-byte length, and longer ones
// a four-byte length.
TEST(AnalyticsCodec, GoldenBytesOfEveryValueForm) {
  const std::string s255(255, 'x'), s256(256, 'y');
  // Long form: the type byte, then the four-byte length 256, then the 256 bytes.
  Bytes long_string = {0x07, 0x00, 0x00, 0x01, 0x00};
  long_string.insert(long_string.end(), s256.begin(), s256.end());
  Bytes short_string = {0x06, 0xFF};
  short_string.insert(short_string.end(), s255.begin(), s255.end());

  const std::vector<GoldenCase> cases = {
      {"0 at tag 4", [](CodecStream* s) { return WriteInt32(s, 0, 4); }, {0x4C}},
      {"1 at tag 9", [](CodecStream* s) { return WriteShort(s, 1, 9); }, {0x90, 0x01}},
      {"-1 at tag 0", [](CodecStream* s) { return WriteInt32(s, -1, 0); }, {0x00, 0xFF}},
      {"300 at tag 3", [](CodecStream* s) { return WriteInt32(s, 300, 3); }, {0x31, 0x01, 0x2C}},
      {"70000 at tag 2", [](CodecStream* s) { return WriteInt32(s, 70000, 2); }, {0x22, 0x00, 0x01, 0x11, 0x70}},
      {"1.7e12 at tag 7", [](CodecStream* s) { return WriteInt64(s, 1700000000000LL, 7); },
       {0x73, 0x00, 0x00, 0x01, 0x8B, 0xCF, 0xE5, 0x68, 0x00}},
      {"true at tag 8", [](CodecStream* s) { return WriteChar(s, 1, 8); }, {0x80, 0x01}},
      {"false at tag 8", [](CodecStream* s) { return WriteChar(s, 0, 8); }, {0x8C}},
      {"abc at tag 1", [](CodecStream* s) { return WriteString(s, "abc", 3, 1); }, {0x16, 0x03, 0x61, 0x62, 0x63}},
      {"empty string at tag 10", [](CodecStream* s) { return WriteString(s, "", 0, 10); }, {0xA6, 0x00}},
      {"255-byte string", [&](CodecStream* s) { return WriteString(s, s255.data(), 255, 0); }, short_string},
      {"256-byte string", [&](CodecStream* s) { return WriteString(s, s256.data(), 256, 0); }, long_string},
      {"empty map at tag 6",
       [](CodecStream* s) {
         CodecMap* m = NewMap("string");
         const int rc = WriteMap(s, m, 6);
         FreeMap(m);
         return rc;
       },
       {0x68, 0x0C}},
      {"map a=b at tag 5",
       [](CodecStream* s) {
         CodecMap* m = NewMap("string");
         MapAppend(m, "a", 1, "b", 1);
         const int rc = WriteMap(s, m, 5);
         FreeMap(m);
         return rc;
       },
       {0x58, 0x00, 0x01, 0x06, 0x01, 'a', 0x16, 0x01, 'b'}},
      {"empty byte vector at tag 6", [](CodecStream* s) { return WriteByteVector(s, nullptr, 0, 6); },
       {0x6D, 0x00, 0x0C}},
      {"tag 14 takes one head byte", [](CodecStream* s) { return WriteHead(s, kTypeShortString, 14); }, {0xE6}},
      {"tag 15 takes two", [](CodecStream* s) { return WriteHead(s, kTypeShortString, 15); }, {0xF6, 0x0F}},
      {"20 Short head", [](CodecStream* s) { return WriteHead(s, kTypeShort, 20); }, {0xF1, 0x14}},
      {"length 255", [](CodecStream* s) { return WriteLength(s, 255); }, {0xFF}},
      {"length 256", [](CodecStream* s) { return WriteLength(s, 256); }, {0x00, 0x00, 0x01, 0x00}},
  };
  for (const auto& c : cases) EXPECT_EQ(Written(c.write), c.bytes) << c.what;
}

// WriteInt64 must choose the smallest type that holds the value: 127 fits Char, 128 needs Short,
// 32768 Int32, and 2147483648 Int64. Zero has its own ZeroValue type and no payload. ReadInt64
// sign-extends, so a Char written for -128 reads back as -128.
TEST(AnalyticsCodec, IntegersTakeTheirSmallestFormAndReadBackSignExtended) {
  struct Case {
    int64_t value;
    uint8_t type;
  };
  const Case cases[] = {{0, kTypeZeroValue},          {127, kTypeChar},        {128, kTypeShort},
                        {-128, kTypeChar},            {-129, kTypeShort},      {32767, kTypeShort},
                        {32768, kTypeInt32},          {-32768, kTypeShort},    {-32769, kTypeInt32},
                        {2147483647LL, kTypeInt32},   {2147483648LL, kTypeInt64},
                        {-2147483648LL, kTypeInt32},  {INT64_MIN, kTypeInt64}, {INT64_MAX, kTypeInt64}};
  for (const auto& c : cases) {
    const Bytes bytes = Written([&](CodecStream* s) { return WriteInt64(s, c.value, 3); });
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes[0], 0x30 | c.type) << c.value;
    // Starts at 99 so a reader that wrote nothing would show.
    int64_t back = 99;
    EXPECT_EQ(ReadInt64(Reader(bytes).get(), &back, 3, true), 0);
    EXPECT_EQ(back, c.value);
  }
  // A Char 0xFF read as Int32 is -1; a ZeroValue reads as 0 with every integer reader.
  int32_t i32 = 5;
  EXPECT_EQ(ReadInt32(Reader({0x00, 0xFF}).get(), &i32, 0, true), 0);
  EXPECT_EQ(i32, -1);
  int8_t c8 = 5;
  int16_t s16 = 5;
  EXPECT_EQ(ReadChar(Reader({0x0C}).get(), &c8, 0, true), 0);
  EXPECT_EQ(ReadShort(Reader({0x0C}).get(), &s16, 0, true), 0);
  EXPECT_EQ(c8, 0);
  EXPECT_EQ(s16, 0);
}

// A null output or a null stream returns kCodecMissingArgument before anything is read, and the
// output stays unchanged.
TEST(AnalyticsCodec, IntegerReadersRefuseAMissingOutput) {
  const Bytes field = {0x00, 0x07};  // tag 0, Char 7
  EXPECT_EQ(ReadChar(Reader(field).get(), nullptr, 0, true), kCodecMissingArgument);
  EXPECT_EQ(ReadShort(Reader(field).get(), nullptr, 0, true), kCodecMissingArgument);
  EXPECT_EQ(ReadInt32(Reader(field).get(), nullptr, 0, true), kCodecMissingArgument);
  EXPECT_EQ(ReadInt64(Reader(field).get(), nullptr, 0, true), kCodecMissingArgument);
  int8_t c8 = 1;
  EXPECT_EQ(ReadChar(nullptr, &c8, 0, true), kCodecMissingArgument);
  EXPECT_EQ(c8, 1);
}

// An Int32 field cannot be read into a Short. The stored error message keeps only its first 31
// characters.
TEST(AnalyticsCodec, ReaderRefusesWiderTypesThanItsOwn) {
  int16_t s16 = 0;
  StreamPtr r = Reader({0x02, 0x00, 0x01, 0x00, 0x00});
  EXPECT_EQ(ReadShort(r.get(), &s16, 0, true), kCodecMalformed);
  EXPECT_STREQ(r->error, "read 'Short' type mismatch, tag");  // cut to 31 characters
}

// Lookups only scan forward. Finding tag 5 passes tags 1 and 3, so a later ask for tag 1 finds
// nothing: 0 with the output untouched when optional, kCodecMalformed when required.
TEST(AnalyticsCodec, LookupMovesForwardOnly) {
  // tag 1 = 7, tag 3 = "x", tag 5 = 9
  const Bytes record = {0x10, 0x07, 0x36, 0x01, 'x', 0x50, 0x09};
  StreamPtr r = Reader(record);
  int32_t missing = 42, five = 0, one = 0;
  EXPECT_EQ(ReadInt32(r.get(), &missing, 2, false), 0);  // optional, absent
  EXPECT_EQ(missing, 42);
  EXPECT_EQ(ReadInt32(r.get(), &five, 5, true), 0);  // later field still found
  EXPECT_EQ(five, 9);
  EXPECT_EQ(ReadInt32(r.get(), &one, 1, false), 0);  // behind us: absent
  EXPECT_EQ(one, 0);
  EXPECT_EQ(ReadInt32(r.get(), &one, 1, true), kCodecMalformed);
  EXPECT_STREQ(r->error, "require field not exist, tag: 1");

  // A head with the sought tag but the wrong type stops the lookup.
  StreamPtr r2 = Reader(record);
  int32_t value = 0;
  EXPECT_EQ(ReadInt32(r2.get(), &value, 3, true), kCodecMalformed);
  EXPECT_STREQ(r2->error, "read 'Int32' type mismatch, tag");
}

// A length of exactly 100 MiB (0x06400000) passes the size check and then fails at the end of the
// data. One byte more fails the size check itself.
TEST(AnalyticsCodec, LongStringLimitIsOneHundredMiB) {
  // Exactly 100 MiB passes the limit (and then meets the end of the data).
  StreamPtr at = Reader({0x07, 0x06, 0x40, 0x00, 0x00});
  CodecBytes* out = NewBytes();
  EXPECT_EQ(ReadString(at.get(), out, 0, true), kCodecMalformed);
  EXPECT_EQ(std::string(at->error), "buffer overflow when peekBuf, o");
  StreamPtr over = Reader({0x07, 0x06, 0x40, 0x00, 0x01});
  EXPECT_EQ(ReadString(over.get(), out, 0, true), kCodecMalformed);
  EXPECT_EQ(std::string(over->error), "invalid string size, tag: 0, si");
  FreeBytes(out);
}

// Skipping a field skips nested structs and maps whole, end markers included, so the inner tag 1
// is never mistaken for the outer tag 1.
TEST(AnalyticsCodec, NestedRecordsAreSkippedWhole) {
  // tag 0: struct { tag 0: struct { tag 1: "a" } tag 2: map{} }, tag 1 = 5
  const Bytes bytes = {0x0A, 0x0A, 0x16, 0x01, 'a', 0x0B, 0x28, 0x0C, 0x0B, 0x10, 0x05};
  int32_t v = 0;
  EXPECT_EQ(ReadInt32(Reader(bytes).get(), &v, 1, true), 0);
  EXPECT_EQ(v, 5);
}

TEST(AnalyticsCodec, MapAndByteVectorReadBack) {
  CodecMap* m = NewMap("string");
  MapAppend(m, "k", 1, std::string(300, 'v').data(), 300);
  MapAppend(m, "", 0, "", 0);
  const std::string blob("\x01\x02\x00\x03", 4);
  Bytes bytes = Written([&](CodecStream* s) {
    int rc = WriteMap(s, m, 2);
    return rc ? rc : WriteByteVector(s, blob.data(), 4, 3);
  });
  FreeMap(m);
  StreamPtr r = Reader(bytes);
  CodecMap* back = NewMap("string");
  CodecBytes* vec = NewBytes();
  ASSERT_EQ(ReadMap(r.get(), back, 2, true), 0);
  ASSERT_EQ(ReadByteVector(r.get(), vec, 3, true), 0);
  // The entry with an empty key and value still counts, so the map has two.
  EXPECT_EQ(MapSize(back), 2);
  const uint8_t* value;
  int32_t length;
  ASSERT_EQ(ArrayElement(back->values, 0, &value, &length), 0);
  EXPECT_EQ(length, 1 + 4 + 300);  // kept as the complete field: head, 4-byte length, bytes
  // A long-string head at tag 1, because 300 bytes exceed the one-byte length.
  EXPECT_EQ(value[0], 0x17);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(vec->data), vec->length), blob);
  EXPECT_EQ(vec->data[vec->length], 0);  // always followed by a zero byte
  FreeMap(back);
  FreeBytes(vec);
}

// Every prefix of a valid record, and hostile counts and lengths, fail cleanly.
TEST(AnalyticsCodec, HostileInputFailsWithoutOverrunOrHugeAllocation) {
  CodecMap* m = NewMap("string");
  MapAppend(m, "key", 3, "value", 5);
  const Bytes full = Written([&](CodecStream* s) {
    int rc = WriteInt64(s, 1700000000000LL, 0);
    if (!rc) rc = WriteString(s, std::string(300, 'z').data(), 300, 1);
    if (!rc) rc = WriteMap(s, m, 2);
    if (!rc) rc = WriteByteVector(s, "abc", 3, 3);
    return rc;
  });
  FreeMap(m);
  for (size_t cut = 0; cut < full.size(); ++cut) {
    StreamPtr r = Reader(Bytes(full.begin(), full.begin() + cut));
    int64_t a = 0;
    CodecBytes* str = NewBytes();
    CodecMap* map = NewMap("string");
    CodecBytes* vec = NewBytes();
    int rc = ReadInt64(r.get(), &a, 0, true);
    if (!rc) rc = ReadString(r.get(), str, 1, true);
    if (!rc) rc = ReadMap(r.get(), map, 2, true);
    if (!rc) rc = ReadByteVector(r.get(), vec, 3, true);
    EXPECT_EQ(rc, kCodecMalformed) << "cut at " << cut;
    FreeBytes(str);
    FreeMap(map);
    FreeBytes(vec);
  }

  struct Hostile {
    const char* what;
    Bytes bytes;
  };
  // 100000 struct-open heads with no end; reading them must still fail with kCodecMalformed.
  Bytes deep(100000, 0x0A);  // StructOpen after StructOpen
  const Hostile cases[] = {
      {"map count 2^31-1 with no entries", {0x08, 0x02, 0x7F, 0xFF, 0xFF, 0xFF}},
      {"negative map count", {0x08, 0x00, 0xFF}},
      {"vector count 2^31-1", {0x09, 0x02, 0x7F, 0xFF, 0xFF, 0xFF}},
      {"byte vector count beyond the data", {0x0D, 0x00, 0x02, 0x7F, 0xFF, 0xFF, 0xFF, 0x01}},
      {"byte vector with a wrong element type", {0x0D, 0x06, 0x00}},
      {"long string of 4 GiB", {0x07, 0xFF, 0xFF, 0xFF, 0xF0, 0x00}},
      {"type 14", {0x0E}},
      {"two-byte head cut", {0xF2}},
      {"nested records without end", deep},
  };
  // Each hostile field is read at tag 0 with the reader its type selects. It is then read again as
  // an optional tag 15 lookup, which has to skip the field and must also fail.
  for (const auto& c : cases) {
    // Read the field at tag 0 with the matching reader, then skip it as a smaller tag.
    StreamPtr r = Reader(c.bytes);
    CodecMap* map = NewMap("string");
    CodecArray* array = NewArray("x");
    CodecBytes* vec = NewBytes();
    int rc;
    switch (c.bytes[0] & 0x0F) {
      case kTypeMap: rc = ReadMap(r.get(), map, 0, true); break;
      case kTypeVector: rc = ReadVector(r.get(), array, 0, true); break;
      case kTypeByteVector: rc = ReadByteVector(r.get(), vec, 0, true); break;
      case kTypeLongString: rc = ReadString(r.get(), vec, 0, true); break;
      default: {
        int32_t v;
        rc = ReadInt32(r.get(), &v, 0, true);
      }
    }
    EXPECT_EQ(rc, kCodecMalformed) << c.what;
    StreamPtr skip = Reader(c.bytes);
    int32_t later = 0;
    EXPECT_EQ(ReadInt32(skip.get(), &later, 15, false), kCodecMalformed) << c.what << " (skipped)";
    FreeMap(map);
    FreeArray(array);
    FreeBytes(vec);
  }
}

// Null pointers and a negative size give kCodecMissingArgument. Reserving 100 bytes yields a
// capacity of at least 101, leaving room for the trailing zero byte seen after byte vectors.
TEST(AnalyticsCodec, MissingArgumentsGiveMinusFive) {
  EXPECT_EQ(ReserveBytes(nullptr, 1), kCodecMissingArgument);
  CodecBytes* b = NewBytes();
  EXPECT_EQ(ReserveBytes(b, -1), kCodecMissingArgument);
  EXPECT_EQ(ReserveBytes(b, 100), 0);
  EXPECT_GE(b->capacity, 101);
  EXPECT_EQ(AssignBytes(b, nullptr, 3), kCodecMissingArgument);
  FreeBytes(b);
  EXPECT_EQ(WriteString(nullptr, "a", 1, 0), kCodecMissingArgument);
  EXPECT_EQ(ReadInt32(nullptr, nullptr, 0, true), kCodecMissingArgument);
}

}  // namespace
