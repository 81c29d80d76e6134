// The collector's reply to an upload: the framed socket response as the uploader decodes it,
// and (the first byte picks) the plain reply envelope it holds once decrypted, down to the
// response package under "detail".
#include <cstddef>
#include <cstdint>

#include "vantor_sdk/src/report/codec/codec.h"
#include "vantor_sdk/src/report/packet/upload_packet.h"
#include "vantor_sdk/src/report/packet/upload_reply.h"

using namespace Vantor;

namespace {

void ReadFrame(const uint8_t* data, size_t size) {
  SocketResponsePackage* reply = DecodeUploadReply(data, static_cast<int64_t>(size));
  if (reply == nullptr) return;
  (void)MapEntriesAsText(reply->header);
  (void)BytesToString(reply->body);
  (void)BytesToString(reply->message);
  FreeSocketResponsePackage(reply);
}

void ReadEnvelope(const uint8_t* data, size_t size) {
  ReplyEnvelope* envelope = InitReplyEnvelope();
  CodecStream* s = NewStream();
  ResponsePackage* result = NewResponsePackage();
  const uint8_t* detail = nullptr;
  int32_t detail_length = 0;
  if (envelope != nullptr && s != nullptr && result != nullptr &&
      DecodeReplyEnvelope(envelope, data, static_cast<int64_t>(size)) == 0) {
    (void)MapEntriesAsText(envelope->field9);
    (void)MapEntriesAsText(envelope->field10);
    if (FindMapValue(envelope->data_map, "detail", &detail, &detail_length) &&
        SetStreamBuffer(s, detail, detail_length) == 0 && ReadStruct(s, &result->base, 0, true) == 0) {
      (void)BytesToString(result->message);
    }
  }
  FreeResponsePackage(result);
  FreeStream(s);
  FreeReplyEnvelope(envelope);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1 << 20) return 0;
  if (data[0] & 1) {
    ReadEnvelope(data + 1, size - 1);
  } else {
    ReadFrame(data + 1, size - 1);
  }
  return 0;
}
