#include "app/AudioCheck.h"

#include "Src/runtime/FFDecode.h"

std::string AudioProblem(TFFDecoder& decoder) {
  if (decoder.AudioStreamCount() <= 0) return "it holds no audio stream.";
  if (decoder.DecodeAudio(-1)) return "";
  // Packets that all failed to decode end at the end of the file; anything else is the
  // decoder's own reason (a codec that cannot be opened, a read error).
  if (decoder.Eof()) return "no frame of its audio can be decoded.";
  return "its audio cannot be decoded: " + decoder.LastErrMsg();
}
