// TFFDecoder: reading packets for the decoders and telling how the packets ended.
#include "Src/runtime/FFDecode.h"
#include "Src/runtime/FFDecodeInternal.h"

using namespace ffdecode_detail;

// 1 with a packet of one of the wanted streams in FPacket; 0 when the packets have ended
// (FEOFpkt is set and the decoders are to be drained); -1 on failure with the error set.
int TFFDecoder::ReadPacket(const char* ALabel, int AVideoIndex, int AAudioIndex) {
  if (FEOFpkt) return 0;
  if (!FPacket) {
    FPacket = av::av_packet_alloc();
    if (!FPacket) {
      SetErrorFmt(llError, "%s.%s: unknown error #%d.", kDecoderClassName, ALabel,
                  AVERROR(ENOMEM));
      return -1;
    }
  }
  for (;;) {
    ArmReadClock();
    const int ret = av::av_read_frame(FFileHandle, FPacket);
    if (ret < 0) {
      if (ret == AVERROR(EAGAIN)) {
        SetErrorFmt(llInfo, "%s.%s: no data, please try again.", kDecoderClassName, ALabel);
        return -1;
      }
      FEOFpkt = true;
      FEOFError = ret;
      return 0;
    }
    const int index = FPacket->stream_index;
    if (index >= 0 && (index == AVideoIndex || index == AAudioIndex)) return 1;
    av::av_packet_unref(FPacket);
  }
}

// Called once the decoders have given out everything: the end of the file, or a read error
// that ended the packets early.
void TFFDecoder::SetEndOfStreamError(const char* ALabel) {
  FEOF = true;
  const AVIOContext* pb = FFileHandle ? FFileHandle->pb : nullptr;
  if (FEOFError == AVERROR_EOF || FEOFError == AVERROR(EPIPE) || (pb && pb->eof_reached))
    SetErrorFmt(llInfo, "%s.%s: stream eof reached.", kDecoderClassName, ALabel);
  else
    SetErrorFmt(llInfo, "%s.%s: unknown error #%d.", kDecoderClassName, ALabel, FEOFError);
}

bool TFFDecoder::CheckEndReached(const char* ALabel) {
  if (FEOF && FEOFpkt) {
    SetErrorFmt(llInfo, "%s.%s: stream eof reached.", kDecoderClassName, ALabel);
    return true;
  }
  return false;
}
